// What the real server tells the operator as it starts: one warning line for each setting under which part of the
// node will not work (clamd silent or without signature version evidence, encryption at rest off, a scan time-out
// too short for the largest accepted file, a data volume at its stop line) and one line with the address it bound;
// none of them stops it.
#include "support/server_process.h"
#include "support/temp_config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

// A clamd stand-in on a Unix socket that answers every VERSION request with one fixed line.
class VersionOnlyClamd {
public:
    // Binds and listens before it returns, so a server started afterwards can connect at once. A
    // failure does not throw: it leaves ok() false and no thread running, so callers check ok()
    // first.
    VersionOnlyClamd(const QString& path, const QByteArray& versionLine) : path_(path), reply_(versionLine + '\n')
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zero-filled, so the copy of at most sizeof(sun_path) - 1 bytes below still ends in a
        // null byte.
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path);
        ::strncpy(addr.sun_path, p.constData(), sizeof(addr.sun_path) - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes a blocked accept() fail, which is what lets serve() return; without it
    // the join would wait forever.
    ~VersionOnlyClamd()
    {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable())
            thread_.join();
        ::unlink(QFile::encodeName(path_).constData());
    }
    bool ok() const { return ok_; }
    int versionRequests() const { return versionRequests_; }

private:
    // Handles one connection at a time and one command per connection, then closes it. The loop
    // ends only when accept() fails, which the destructor brings about.
    void serve()
    {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string command;
            char ch = 0;
            // Stops at either terminator, so "zVERSION" ended by a null byte and "nVERSION" ended
            // by a newline both compare equal below. The limit of 64 characters ends the read for
            // a client that sends no terminator.
            while (::read(c, &ch, 1) == 1 && ch != '\n' && ch != '\0' && command.size() < 64)
                command.push_back(ch);
            if (command == "VERSION" || command == "zVERSION" || command == "nVERSION") {
                // Counted before the reply is written, so a client that has its answer is already
                // in the count.
                ++versionRequests_;
                (void)!::write(c, reply_.constData(), size_t(reply_.size()));
            }
            ::close(c);
        }
    }

    QString path_;
    QByteArray reply_;
    int fd_ = -1;
    bool ok_ = false;
    // Atomic because serve() increments it on its own thread while the test reads it.
    std::atomic<int> versionRequests_{0};
    std::thread thread_;
};

enum class Clamd { None, VersionedDatabase, UnversionedDatabase };

struct WarningCase {
    // Becomes the last part of the test's name, so it must be unique and a valid GoogleTest name.
    const char* name;
    Clamd clamd;
    // Runs after the settings common to all cases and may override them; empty means that those
    // settings stay as they are.
    std::function<void(QJsonObject&, ServerProcess&)> adjust;
    // Texts each expected warning line contains ({socket}/{port} filled in), in the order the lines come.
    std::vector<QString> warnings;
};

const QString kSilent = QStringLiteral("antivirus is on but clamd does not answer at ");
const QString kNoVersion = QStringLiteral("reports no signature database version (clamav_version_evidence_unavailable)");
const QString kPlain = QStringLiteral("encryption at rest is off (crypto.enabled=false)");
// 30000 ms at 16 MiB/s is 30 * 16 = 480 MiB; the file limits in the cases below are chosen around
// this number.
const QString kTimeout = QStringLiteral("antivirus.timeoutMs=30000 lets clamd scan about 480 MiB at an assumed 16 MiB/s");

// Keeps the kPlain warning out of cases that test something else. The key file lies under the
// process's own work directory, so cases do not share one.
void encrypt(QJsonObject& c, ServerProcess& p)
{
    zulvas_test::setConfigValue(c, QStringLiteral("crypto.enabled"), true);
    zulvas_test::setConfigValue(c, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
    zulvas_test::setConfigValue(c, QStringLiteral("crypto.masterKeyPath"), p.workDir() + QStringLiteral("/keys/m.json"));
}

// Passed as a double, as JSON numbers are; whole byte counts of this size are held exactly.
void limitScannedFiles(QJsonObject& c, qint64 mib)
{
    zulvas_test::setConfigValue(c, QStringLiteral("antivirus.maxFileBytes"), double(mib * 1024 * 1024));
}

class StartupWarnings : public ::testing::TestWithParam<WarningCase> {
protected:
    // Outlives the test body's local clamd, whose socket file lies in this process's work
    // directory.
    ServerProcess proc;
};

TEST_P(StartupWarnings, LogsOneLinePerProblemAndTheBoundAddressAndStillServes)
{
    const WarningCase& c = GetParam();
    ASSERT_TRUE(proc.isValid());
    const QString socketPath = QDir(proc.workDir()).filePath(QStringLiteral("clamd.sock"));
    std::unique_ptr<VersionOnlyClamd> clamd;
    if (c.clamd != Clamd::None) {
        clamd = std::make_unique<VersionOnlyClamd>(
            socketPath, c.clamd == Clamd::VersionedDatabase ? QByteArray("ClamAV 1.0.7/27851/Thu Dec 17 08:00:00 2026")
                                                            : QByteArray("ClamAV 1.0.7"));
        ASSERT_TRUE(clamd->ok());
    }
    // Written into every configuration, but it shows up only in the warning of the TCP case, where
    // the silent clamd is expected at this port.
    const quint16 closedPort = zulvas_test::pickFreePort();
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(proc, [&](QJsonObject& config) {
        zulvas_test::setConfigValue(config, QStringLiteral("antivirus.socketPath"), socketPath);
        zulvas_test::setConfigValue(config, QStringLiteral("antivirus.port"), int(closedPort));
        // A stop line every test disk is above, so that only the case that asks for one meets a full volume.
        zulvas_test::setConfigValue(config, QStringLiteral("storage.dataStopLineBytes"), 1048576);
        if (c.adjust)
            c.adjust(config, proc);
    });
    ASSERT_TRUE(init.failure.empty()) << init.failure;
    std::string failure;
    ASSERT_TRUE(zulvas_test::startListening(proc, init.configPath, &failure)) << failure;
    // Reaching this line proves that the warnings did not stop the start, and it must come before
    // the stop so that the start has run to its end.
    ASSERT_TRUE(proc.waitForStderr("listening on 127.0.0.1:" + QByteArray::number(proc.port())));
    const ProcessResult r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();

    // Read after the process has stopped, so the log is no longer growing while lines are counted.
    QFile log(QDir(proc.logDir()).filePath(QStringLiteral("zulvas-drogon.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QStringList warnings;
    int listening = 0;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QString text = QString::fromUtf8(line);
        if (text.contains(QLatin1String("startup warning: ")))
            warnings << text;
        if (text.contains(QLatin1String("listening on 127.0.0.1:") + QString::number(proc.port())))
            ++listening;
    }
    EXPECT_EQ(listening, 1);
    // Fatal on a mismatch, because the loop below indexes both lists with the same i. It also
    // catches extra warnings, which the text comparison alone would miss.
    ASSERT_EQ(warnings.size(), qsizetype(c.warnings.size())) << warnings.join('\n').toStdString();
    for (size_t i = 0; i < c.warnings.size(); ++i) {
        QString expected = c.warnings[i];
        expected.replace(QLatin1String("{socket}"), socketPath).replace(QLatin1String("{port}"),
                                                                       QString::number(closedPort));
        EXPECT_TRUE(warnings[qsizetype(i)].contains(expected))
            << "line " << i << ": " << warnings[qsizetype(i)].toStdString() << "\nexpected: " << expected.toStdString();
    }
    if (c.clamd != Clamd::None) {
        EXPECT_GE(clamd->versionRequests(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, StartupWarnings,
    ::testing::Values(
        WarningCase{"DefaultsOnAMachineWithoutClamd", Clamd::None, {},
                    {kSilent + QStringLiteral("socket {socket}: "), kPlain, kTimeout}},
        WarningCase{"ClamdOverTcpSilent", Clamd::None,
                    [](QJsonObject& c, ServerProcess& p) {
                        zulvas_test::setConfigValue(c, QStringLiteral("antivirus.mode"), QStringLiteral("tcp"));
                        encrypt(c, p);
                        // 400 MiB is under the 480 MiB that the time-out allows, so only the
                        // silent clamd is left to warn about.
                        limitScannedFiles(c, 400);
                    },
                    {kSilent + QStringLiteral("tcp 127.0.0.1:{port}: ")}},
        WarningCase{"ClamdWithoutDatabaseVersion", Clamd::UnversionedDatabase,
                    [](QJsonObject& c, ServerProcess& p) {
                        encrypt(c, p);
                        limitScannedFiles(c, 400);
                    },
                    {QStringLiteral("clamd at socket {socket} ") + kNoVersion}},
        WarningCase{"EverythingInPlace", Clamd::VersionedDatabase,
                    [](QJsonObject& c, ServerProcess& p) {
                        encrypt(c, p);
                        // Exactly the 480 MiB that can be scanned in time: the boundary itself
                        // must give no warning.
                        limitScannedFiles(c, 480);
                    },
                    {}},
        WarningCase{"TimeoutShortOfTheScanLimit", Clamd::VersionedDatabase,
                    [](QJsonObject& c, ServerProcess& p) {
                        encrypt(c, p);
                        // One MiB past the boundary, the smallest whole step that must bring the
                        // warning.
                        limitScannedFiles(c, 481);
                    },
                    {kTimeout + QStringLiteral(", but files up to 481 MiB are accepted")}},
        WarningCase{"DataVolumeBelowItsStopLine", Clamd::VersionedDatabase,
                    [](QJsonObject& c, ServerProcess& p) {
                        encrypt(c, p);
                        limitScannedFiles(c, 480);
                        // 2^53 bytes is more than a test disk has free, and a double holds it
                        // exactly. Divided by 2^20 it gives 2^33 = 8589934592, the MiB figure in
                        // the expected text.
                        zulvas_test::setConfigValue(c, QStringLiteral("storage.dataStopLineBytes"),
                                                    double(1LL << 53));
                    },
                    {QStringLiteral("at or below its stop line of 8589934592 MiB (storage.dataStopLineBytes): "
                                    "uploads are accepted (storage.admissionEnabled is off) and then wait for "
                                    "storage space")}},
        WarningCase{"AntivirusOffPlainStorage", Clamd::None,
                    [](QJsonObject& c, ServerProcess&) {
                        // Also silences the time-out warning, although the file limit is left at
                        // its default; only the encryption warning remains.
                        zulvas_test::setConfigValue(c, QStringLiteral("antivirus.enabled"), false);
                    },
                    {kPlain}}),
    [](const ::testing::TestParamInfo<WarningCase>& info) { return std::string(info.param.name); });

}  // namespace

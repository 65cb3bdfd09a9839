// Two real zulvas-drogon processes on one database and one data folder finalizing a large file, encryption on and a
// private clamd: the finalize claim is a lease of the server that took it. A second server started while the first
// finalizes leaves the lease alone; the holder killed, the other takes the lease over once the holder's instance
// has timed out, finishes the file and never touched the files of the run while its holder lived; the holder paused
// past the timeout finds its lease taken when it wakes, writes nothing more and exits. The file ends ready once,
// with one ledger record.
#include "support/clamd_fixture.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "unit/http/http_test_client.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QThread>

#include <functional>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// The size the issue asks for is 512 MiB; the shared test host's disk holds a run of 256 MiB (its chunks, the merged
// file and the encrypted copy side by side) with room to spare, and it still takes each step several seconds.
constexpr qint64 kFileBytes = 256LL * 1024 * 1024;
constexpr qint64 kChunkBytes = 8LL * 1024 * 1024;
constexpr int kHeartbeatSec = 1;
constexpr int kInstanceTimeoutSec = 10;
constexpr int kPassMs = 500;

QByteArray patternBytes(qint64 size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    char* data = out.data();
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x & 0xff);
    }
    return out;
}

class FinalizeLeaseServers : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        if (QStorageInfo(first_.workDir()).bytesAvailable() < 6 * kFileBytes)
            GTEST_SKIP() << "the test host has too little free disk for the large file";
        ASSERT_TRUE(clamd_.start()) << clamd_.failure().toStdString();
        ASSERT_TRUE(first_.isValid() && second_.isValid());
        const QString work = first_.workDir();
        QJsonObject json = zulvas_test::minimalValidConfig(first_.dataRoot());
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"),
                                    work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(json, QStringLiteral("antivirus.socketPath"), clamd_.socketPath());
        zulvas_test::setConfigValue(json, QStringLiteral("xfer.pollIntervalMs"), kPassMs);
        zulvas_test::setConfigValue(json, QStringLiteral("cluster.heartbeatSec"), kHeartbeatSec);
        zulvas_test::setConfigValue(json, QStringLiteral("cluster.instanceTimeoutSec"), kInstanceTimeoutSec);
        zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        for (const char* line : {"storage.dataStopLineBytes", "storage.systemStopLineBytes",
                                 "storage.recoveryHysteresisBytes"})
            zulvas_test::setConfigValue(json, QLatin1String(line), 1024 * 1024);
        configPath_ = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
        ASSERT_FALSE(configPath_.isEmpty());
        const zulvas_test::ProcessResult init =
            first_.run({QStringLiteral("-c"), configPath_, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
        dbPath_ = json.value(QStringLiteral("dbPath")).toString();
        const QString corp = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        TestSql conn(dbPath_);
        zulvas_test::OrgSeeder seed(
            conn.db(),
            json.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8());
        const qint64 tenant = seed.tenant(corp);
        seed.user(tenant, corp, QStringLiteral("alice"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Starts the server and waits until it has registered its instance, which it does after it listens.
    void start(ServerProcess& server)
    {
        ASSERT_TRUE(server.start({QStringLiteral("-c"), configPath_, QStringLiteral("--host"),
                                  QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                  QString::number(server.port())}) &&
                    server.waitForListening())
            << server.stop().err.toStdString();
        ASSERT_TRUE(until([&] { return !instanceOf(server).isEmpty(); }, 60000)) << server.stop().err.toStdString();
    }

    QVariant sql(const QString& text, const QVariantList& values = {})
    {
        QString err;
        const QVariant value = zulvas_test::execWhileBusy(dbPath_, text, values, &err);
        if (!err.isEmpty())
            ADD_FAILURE() << err.toStdString();
        return value;
    }

    // The large file, ready (all its chunks in) and unclaimed, in a task of alice's; its file pk. Before the servers
    // start: the seeding marks the file ready before it has written the last chunk.
    qint64 seedLargeFile()
    {
        const QString path = QDir(first_.workDir()).filePath(QStringLiteral("large.bin"));
        {
            const QByteArray content = patternBytes(kFileBytes, 7);
            sha256_ = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        }
        QProcess p;
        const QJsonObject in{{QStringLiteral("username"), QStringLiteral("alice")},
                             {QStringLiteral("files"),
                              QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("large.bin")},
                                                     {QStringLiteral("chunkSize"), kChunkBytes},
                                                     {QStringLiteral("hashScheme"), QStringLiteral("whole-sha256-v0")},
                                                     {QStringLiteral("ready"), true},
                                                     {QStringLiteral("content"), path}}}}};
        p.start(QStringLiteral(ZULVAS_BUILD_DIR "/tests/pipeline_tool"),
                {QStringLiteral("-c"), configPath_, QStringLiteral("seed-task"),
                 QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact))});
        EXPECT_TRUE(p.waitForFinished(300000));
        QFile::remove(path);
        const QJsonObject line =
            QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
        EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool())
            << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString();
        const QJsonObject data = line.value(QStringLiteral("data")).toObject();
        const QJsonObject file = data.value(QStringLiteral("files")).toArray().at(0).toObject();
        return file.value(QStringLiteral("filePk")).toInteger();
    }

    // Polls until `done` holds or waitMs have passed, reading both servers' output meanwhile so that neither blocks
    // on a full log pipe.
    bool until(const std::function<bool()>& done, int waitMs)
    {
        const QDeadlineTimer giveUp(waitMs);
        while (!giveUp.hasExpired()) {
            if (done())
                return true;
            first_.readOutput(0);
            second_.readOutput(0);
            QThread::msleep(50);
        }
        return done();
    }

    struct Lease {
        QString instance;
        QString token;
        QString status;
    };
    static bool ended(const Lease& l) { return l.status == QLatin1String("F") || l.status == QLatin1String("E"); }
    Lease lease(qint64 filePk)
    {
        TestSql conn(dbPath_);
        const QString row = conn.exec(QStringLiteral("SELECT COALESCE(finalize_instance_id,'') || ' ' || "
                                                     "COALESCE(finalize_token,'') || ' ' || status FROM task_file "
                                                     "WHERE id=?"),
                                      {filePk})
                                .toString();
        const QStringList parts = row.split(QLatin1Char(' '));
        return parts.size() == 3 ? Lease{parts[0], parts[1], parts[2]} : Lease{};
    }
    QString instanceOf(const ServerProcess& server)
    {
        return TestSql(dbPath_)
            .exec(QStringLiteral("SELECT instance_id FROM server_instance WHERE pid=? "
                                 "ORDER BY started_at DESC LIMIT 1"),
                  {server.processId()})
            .toString();
    }
    // Waits until a server holds the lease of the file; *holder (may be null) gets that server, *other the other.
    Lease waitUntilHeld(qint64 filePk, ServerProcess** holder = nullptr, ServerProcess** other = nullptr)
    {
        Lease held;
        EXPECT_TRUE(until(
            [&] {
                held = lease(filePk);
                return !held.token.isEmpty() || ended(held);
            },
            120000));
        EXPECT_EQ(held.status, QStringLiteral("R")) << "the file was finalized before the test could step in";
        const bool first = held.instance == instanceOf(first_);
        EXPECT_TRUE(first || held.instance == instanceOf(second_)) << held.instance.toStdString();
        if (holder)
            *holder = first ? &first_ : &second_;
        if (other)
            *other = first ? &second_ : &first_;
        return held;
    }
    // The file's end: "F", once, with its records.
    void expectReadyOnce(qint64 filePk)
    {
        EXPECT_TRUE(until([&] { return ended(lease(filePk)); }, 300000));
        EXPECT_EQ(lease(filePk).status, QStringLiteral("F"))
            << sql(QStringLiteral("SELECT COALESCE(error_code, '') FROM task_file WHERE id=?"), {filePk})
                   .toString()
                   .toStdString();
        EXPECT_EQ(sql(QStringLiteral("SELECT sha256_server FROM task_file WHERE id=?"), {filePk}).toString(), sha256_);
        EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE file_pk=? AND event_type='file.finalized'"),
                      {filePk})
                      .toInt(),
                  1);
        EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE file_pk=? "
                                     "AND event_type='file.finalize_failed'"),
                      {filePk})
                      .toInt(),
                  0);
        EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? "
                                     "AND step_key='ledger'"),
                      {filePk})
                      .toInt(),
                  1);
        EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {filePk}).toInt(), 1);
    }

    zulvas_test::ClamdDaemon clamd_{{QStringLiteral("StreamMaxLength 300M"), QStringLiteral("MaxScanSize 300M"),
                                     QStringLiteral("MaxFileSize 300M")}};
    ServerProcess first_;
    ServerProcess second_;
    QString configPath_;
    QString dbPath_;
    QString sha256_;
};

TEST_F(FinalizeLeaseServers, ASecondServerStartedWhileTheFirstFinalizesLeavesItsLeaseAlone)
{
    const qint64 filePk = seedLargeFile();
    ASSERT_GT(filePk, 0);
    start(first_);
    const Lease held = waitUntilHeld(filePk);
    if (HasFailure())
        return;
    EXPECT_EQ(held.instance, instanceOf(first_));
    start(second_);
    if (HasFatalFailure())
        return;
    // The second server's start-up, which lets go of the claims of ended instances, ran while the file was claimed.
    ASSERT_EQ(lease(filePk).status, QStringLiteral("R")) << "the first server finished before the second started";
    // Until the file is done the claim stays the first server's, with the token it took: the second's start-up and
    // its passes never took it over.
    bool keptTheLease = true;
    until(
        [&] {
            const Lease now = lease(filePk);
            if (ended(now))
                return true;
            keptTheLease = keptTheLease && now.token == held.token && now.instance == held.instance;
            return !keptTheLease;
        },
        300000);
    EXPECT_TRUE(keptTheLease);
    expectReadyOnce(filePk);
    EXPECT_EQ(lease(filePk).token, held.token) << "the first server's run finished the file";
    const zulvas_test::ProcessResult second = second_.stop();
    EXPECT_EQ(second.stderrCount("taken over"), 0) << second.err.toStdString();
    EXPECT_EQ(second.stderrCount("released claims of ended processes"), 0) << second.err.toStdString();
}

TEST_F(FinalizeLeaseServers, TheHoldersLeaseIsTakenOverOnceItIsKilled)
{
    const qint64 filePk = seedLargeFile();
    ASSERT_GT(filePk, 0);
    start(first_);
    start(second_);
    if (HasFatalFailure())
        return;
    ServerProcess* holder = nullptr;
    ServerProcess* other = nullptr;
    const Lease held = waitUntilHeld(filePk, &holder, &other);
    if (HasFailure())
        return;
    // Nothing of the run was touched while its holder lived: a take-over passes the claim to the other server before
    // it removes anything, and the claim was still the holder's as it was killed.
    const Lease atKill = lease(filePk);
    ASSERT_EQ(::kill(pid_t(holder->processId()), SIGKILL), 0);
    EXPECT_TRUE(holder->stop().crashed);
    EXPECT_EQ(atKill.token, held.token);
    EXPECT_EQ(atKill.instance, held.instance);

    const QString otherInstance = instanceOf(*other);
    // The killed instance ends after the timeout and its lease runs out with it; the next pass takes the claim.
    if (!until([&] { return lease(filePk).instance == otherInstance; }, (kInstanceTimeoutSec + 30) * 1000 + kPassMs)) {
        ADD_FAILURE() << "the lease stayed " << lease(filePk).instance.toStdString() << "; the other server wrote:\n"
                      << other->stop().err.right(6000).toStdString();
        return;
    }
    expectReadyOnce(filePk);
    EXPECT_NE(lease(filePk).token, held.token);
    EXPECT_TRUE(other->waitForStderr("taken over", 1000));
}

TEST_F(FinalizeLeaseServers, APausedHolderFindsItsLeaseTakenWritesNothingMoreAndExits)
{
    const qint64 filePk = seedLargeFile();
    ASSERT_GT(filePk, 0);
    start(first_);
    start(second_);
    if (HasFatalFailure())
        return;
    ServerProcess* holder = nullptr;
    ServerProcess* other = nullptr;
    const Lease held = waitUntilHeld(filePk, &holder, &other);
    if (HasFailure())
        return;
    const qint64 holderPid = holder->processId();
    // A server paused in the middle of a write holds the database's write lock, or the lock of the node's storage
    // state file, and no other server writes until it wakes: the pause is taken again until it falls between the
    // holder's writes.
    const auto stateLockFree = [&] {
        const QByteArray lockPath = QFile::encodeName(first_.workDir() + QStringLiteral("/state/control.json.lock"));
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT;
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        const bool free = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
        ::close(fd);
        return free;
    };
    const auto writeLockFree = [&] {
        const QString name = QStringLiteral("lease-write-lock-probe");
        bool free = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(dbPath_);
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
            if (db.open()) {
                QSqlQuery q(db);
                free = q.exec(QStringLiteral("BEGIN IMMEDIATE"));
                if (free)
                    q.exec(QStringLiteral("ROLLBACK"));
            }
        }
        QSqlDatabase::removeDatabase(name);
        return free;
    };
    // SIGSTOP takes effect a moment after kill() returns: the locks are looked at only once every thread of the
    // holder has stopped, or a write begun in between would be held through the whole pause.
    const auto allThreadsStopped = [&] {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(holderPid));
        const QStringList ids = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (ids.isEmpty())
            return false;
        for (const QString& id : ids) {
            QFile stat(tasks.filePath(id + QStringLiteral("/stat")));
            if (!stat.open(QIODevice::ReadOnly))
                return false;
            const QByteArray line = stat.readAll();
            const qsizetype close = line.lastIndexOf(')');
            if (close < 0 || line.mid(close + 2, 1) != "T")
                return false;
        }
        return true;
    };
    const auto stopHolder = [&] {
        ::kill(pid_t(holderPid), SIGSTOP);
        const QDeadlineTimer stopped(5000);
        while (!allThreadsStopped()) {
            if (stopped.hasExpired())
                return false;
            QThread::usleep(200);
        }
        return true;
    };
    bool pausedBetweenWrites = false;
    for (int attempt = 0; attempt < 200 && !pausedBetweenWrites; ++attempt) {
        pausedBetweenWrites = stopHolder() && writeLockFree() && stateLockFree();
        if (!pausedBetweenWrites) {
            ::kill(pid_t(holderPid), SIGCONT);
            QThread::msleep(20);
        }
    }
    ASSERT_TRUE(pausedBetweenWrites);
    const QString otherInstance = instanceOf(*other);
    const bool finishedByTheOther = until(
        [&] {
            const Lease now = lease(filePk);
            return (now.instance == otherInstance && now.status == QLatin1String("F")) ||
                   now.status == QLatin1String("E");
        },
        300000);
    // What the file and its task hold once the other server has finished it; the woken holder must add nothing.
    const auto records = [&] {
        return sql(QStringLiteral("SELECT (SELECT COUNT(*) FROM task_event WHERE file_pk=?) || ' ' || "
                                  "(SELECT COUNT(*) FROM task_security_processing WHERE file_pk=?) || ' ' || "
                                  "(SELECT group_concat(status || finalize_token || COALESCE(error_code,'') || "
                                  "updated_at) FROM task_file WHERE id=?)"),
                   {filePk, filePk, filePk})
            .toString();
    };
    const QString before = records();
    ::kill(pid_t(holderPid), SIGCONT);
    ASSERT_TRUE(finishedByTheOther) << "the file's claim is '" << lease(filePk).instance.toStdString() << "', status "
                                    << lease(filePk).status.toStdString() << "; the other server wrote:\n"
                                    << other->stop().err.right(6000).toStdString();
    EXPECT_NE(lease(filePk).token, held.token);

    EXPECT_TRUE(holder->waitForStderr("was marked ended", 60000));
    const zulvas_test::ProcessResult stopped = holder->stop();
    EXPECT_FALSE(stopped.crashed);
    EXPECT_EQ(stopped.exitCode, 75) << stopped.err.toStdString();
    EXPECT_EQ(records(), before) << "the woken holder wrote nothing more";
    expectReadyOnce(filePk);
}

}  // namespace

// A task-file scan sends clamd's VERSION probe first and claims the file while clamd answers, with the versions the
// daemon reported last; the claim is committed only once the reply has confirmed them. These cases check that
// whatever the reply does (the same versions, other ones, none, or late) the scan leaves exactly the rows a scan
// that read the reply before its first statement leaves.
#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "security/vyrn_antivirus.h"
#include "security_fixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace antivirus_version_probe_test {

namespace
{

QString sha256Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool readFully(int fd, char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// A clamd stand-in on a Unix socket, one connection at a time: VERSION is answered as the test scripts it, every
// INSTREAM with "stream: OK".
class ScriptedClamd
{
  public:
    enum class Reply {
        Line,    // the line at once
        Close,   // the connection closed without a word
        Silent,  // nothing until the client gives up
        Late,    // the line once release() is called
    };

    explicit ScriptedClamd(const QString& path) : path_(path)
    {
        const QByteArray encoded = QFile::encodeName(path);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listenFd_, 8) != 0)
            return;
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedClamd()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
        if (listenFd_ >= 0)
            ::close(listenFd_);
        QFile::remove(path_);
    }

    bool listening() const
    {
        return thread_.joinable();
    }

    VyrnAntivirusConfig settings(VyrnAntivirusConfig base) const
    {
        base.enabled = true;
        base.mode = QStringLiteral("localSocket");
        base.socketPath = path_;
        return base;
    }

    void script(Reply reply, const QByteArray& line = QByteArray())
    {
        std::lock_guard lock(mutex_);
        reply_ = reply;
        line_ = line;
        answered_ = false;
        released_ = false;
    }

    // Until the VERSION request has had its scripted answer (a line or a closed connection).
    void waitAnswered()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return answered_ || stopping_; });
    }

    void release()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    void serve()
    {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
            }
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            handle(fd);
            ::close(fd);
        }
    }

    void answered()
    {
        {
            std::lock_guard lock(mutex_);
            answered_ = true;
        }
        changed_.notify_all();
    }

    void handle(int fd)
    {
        QByteArray command;
        char c = 0;
        while (readFully(fd, &c, 1) && c != '\n' && c != '\0')
            command.append(c);
        if (command == "VERSION") {
            Reply reply;
            QByteArray line;
            {
                std::unique_lock lock(mutex_);
                reply = reply_;
                line = line_ + '\n';
                if (reply == Reply::Late)
                    changed_.wait(lock, [this] { return released_ || stopping_; });
            }
            if (reply == Reply::Line || reply == Reply::Late)
                (void)!::send(fd, line.constData(), size_t(line.size()), MSG_NOSIGNAL);
            if (reply == Reply::Silent) {
                while (readFully(fd, &c, 1)) {
                }
            }
            answered();
            return;
        }
        if (command == "zINSTREAM") {
            std::vector<char> chunk;
            for (;;) {
                unsigned char length[4];
                if (!readFully(fd, reinterpret_cast<char*>(length), 4))
                    return;
                const size_t size =
                    size_t(length[0]) << 24 | size_t(length[1]) << 16 | size_t(length[2]) << 8 | length[3];
                if (size == 0)
                    break;
                chunk.resize(size);
                if (!readFully(fd, chunk.data(), size))
                    return;
            }
            static const char ok[] = "stream: OK";
            (void)!::send(fd, ok, sizeof ok, MSG_NOSIGNAL);
        }
    }

    QString path_;
    int listenFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Reply reply_ = Reply::Line;
    QByteArray line_;
    bool answered_ = false;
    bool released_ = false;
    bool stopping_ = false;
};

// What the scanning connection does while a case runs: every rollback lets a held-back reply go (the scan has
// given up waiting with its write lock held), and an on-time reply is made sure to be there before the claim's
// commit by holding the claim's insert until it was sent.
struct ConnectionWatch {
    ScriptedClamd* daemon = nullptr;
    bool holdClaimForReply = false;
    int rollbacks = 0;

    static void onRollback(void* self)
    {
        auto* watch = static_cast<ConnectionWatch*>(self);
        ++watch->rollbacks;
        watch->daemon->release();
    }

    static void onUpdate(void* self, int op, const char*, const char* table, sqlite3_int64)
    {
        auto* watch = static_cast<ConnectionWatch*>(self);
        if (op == SQLITE_INSERT && std::strcmp(table, "antivirus_scan_record") == 0 && watch->holdClaimForReply) {
            watch->holdClaimForReply = false;
            watch->daemon->waitAnswered();
        }
    }
};

class AntivirusVersionProbeTest : public SecurityTest
{
  protected:
    void SetUp() override
    {
        SecurityTest::SetUp();
        // A silent daemon costs each of its scans this long.
        config_.antivirus.timeoutMs = 1000;
    }

    struct File {
        qint64 taskPk = 0;
        qint64 filePk = 0;
        QString path;
        QString sha;
    };

    File frozenContent(const QByteArray& bytes)
    {
        File f;
        frozenFile(&f.taskPk, &f.filePk);
        f.sha = sha256Of(bytes);
        EXPECT_EQ(exec(QStringLiteral("UPDATE task_file SET size=?, sha256_client=? WHERE id=?"),
                       {qint64(bytes.size()), f.sha, f.filePk}),
                  QString());
        f.path = writeFile(bytes);
        return f;
    }

    void scan(const File& f, const ScriptedClamd& daemon)
    {
        config_.antivirus = daemon.settings(config_.antivirus);
        QString err;
        int status = 0;
        VyrnAntivirusService(config_, db_)
            .scanTaskFile(f.taskPk, f.filePk, f.path, QStringLiteral("store/key"), f.sha, &err, &status);
        lastErr_ = err;
        lastStatus_ = status;
    }

    QString rows(const QString& table, const QString& where, const QVariantList& binds)
    {
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("SELECT * FROM %1 WHERE %2 ORDER BY id").arg(table, where));
        for (const QVariant& b : binds)
            q.addBindValue(b);
        if (!q.exec())
            return q.lastError().text();
        QString out;
        while (q.next())
            out += rowLine(table, q.record());
        return out;
    }

    // Every row the scan of the file left, with the times of this run and the lease owner masked, and its reply.
    QString rowsLeftBy(const File& f, const std::function<void()>& run)
    {
        const qint64 audits = value(QStringLiteral("SELECT COALESCE(MAX(id),0) FROM audit_event")).toLongLong();
        const qint64 events = value(QStringLiteral("SELECT COALESCE(MAX(id),0) FROM module_audit_event")).toLongLong();
        const qint64 from = QDateTime::currentSecsSinceEpoch();
        run();
        const qint64 to = QDateTime::currentSecsSinceEpoch() + 2 * scanLeaseSeconds(config_.antivirus.timeoutMs);
        QString text = QStringLiteral("reply %1 %2\n").arg(lastStatus_).arg(lastErr_) +
                       rows(QStringLiteral("antivirus_scan_record"), QStringLiteral("file_pk=?"), {f.filePk}) +
                       rows(QStringLiteral("task_security_processing"),
                            QStringLiteral("file_pk=? AND step_key='virus'"), {f.filePk}) +
                       rows(QStringLiteral("audit_event"), QStringLiteral("id>?"), {audits}) +
                       rows(QStringLiteral("module_audit_event"), QStringLiteral("id>?"), {events});
        text.replace(scanLeaseOwner(config_.nodeId), QStringLiteral("<owner>"));
        return maskTimesWithin(text, from, to);
    }

    int daemons_ = 0;
    QString lastErr_;
    int lastStatus_ = 0;
};

TEST_F(AntivirusVersionProbeTest, ScanLeavesTheRowsOfAScanThatReadTheReplyFirst)
{
    using Reply = ScriptedClamd::Reply;
    const QByteArray v1("ClamAV 1.4.2/4242/Mon Jan  6 10:00:00 2020");
    const QByteArray v2("ClamAV 1.4.2/4243/Tue Jan  7 10:00:00 2020");
    const QByteArray v1WithoutDate("ClamAV 1.4.2/4242");
    struct Case {
        const char* name;
        QByteArray reportedBefore;  // what the daemon answered the probe before the scan's
        Reply reply;
        QByteArray line;
        bool scannedCleanUnderV1;  // the same content has a clean record under v1 already
        int claimsUndone;          // how the scan got there
        const char* status;        // the record's
        const char* signatureVersion;
        qint64 reusedFrom;  // 0: a live scan
    };
    const std::vector<Case> cases{
        {"the same versions", v1, Reply::Line, v1, false, 0, "clean", "4242", 0},
        {"other versions", v1, Reply::Line, v2, false, 1, "clean", "4243", 0},
        {"no database time", v1, Reply::Line, v1WithoutDate, false, 1, "error", "4242", 0},
        {"probe refused", v1, Reply::Close, {}, false, 1, "error", "", 0},
        {"probe timed out", v1, Reply::Silent, {}, false, 1, "error", "", 0},
        {"late, the same versions", v1, Reply::Late, v1, false, 1, "clean", "4242", 0},
        {"late, other versions", v1, Reply::Late, v2, false, 1, "clean", "4243", 0},
        {"reusable under the assumed versions only", v1, Reply::Line, v2, true, 0, "clean", "4243", 0},
        {"reusable under the reported versions only", v2, Reply::Line, v1, true, 1, "clean", "4242", 1},
        {"reusable under the same versions", v1, Reply::Line, v1, true, 0, "clean", "4242", 1},
    };
    sqlite3* handle = vyrnSqliteHandle(db_);
    ASSERT_NE(handle, nullptr);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const QByteArray bytes(2000 + int(i), char('a' + i));
        ScriptedClamd daemon(dir_.filePath(QStringLiteral("d%1.sock").arg(++daemons_)));
        ASSERT_TRUE(daemon.listening());
        qint64 cleanId = 0;
        if (c.scannedCleanUnderV1) {
            daemon.script(Reply::Line, v1);
            scan(frozenContent(bytes), daemon);
            cleanId =
                value(QStringLiteral("SELECT MAX(id) FROM antivirus_scan_record WHERE status='clean'")).toLongLong();
            ASSERT_GT(cleanId, 0);
        }
        const File f = frozenContent(bytes);

        // The reference: a daemon this process has not heard from, answering at once, so that the scan reads the
        // reply before anything else. Its rows are taken inside a transaction that is then rolled back.
        ScriptedClamd fresh(dir_.filePath(QStringLiteral("d%1.sock").arg(++daemons_)));
        ASSERT_TRUE(fresh.listening());
        fresh.script(c.reply == Reply::Late ? Reply::Line : c.reply, c.line);
        begin();
        const QString expected = rowsLeftBy(f, [&] { scan(f, fresh); });
        rollback();

        daemon.script(Reply::Line, c.reportedBefore);
        QString engine, signatures;
        qint64 dbTime = 0;
        VyrnAntivirusService::probeClamdVersion(daemon.settings(config_.antivirus), &engine, &signatures, &dbTime);
        // The daemon marks a probe answered only after its reply is out, possibly after the client has read it: a
        // mark still to come would pass for the scan's own answer below.
        daemon.waitAnswered();
        daemon.script(c.reply, c.line);
        ConnectionWatch watch{&daemon, c.reply == Reply::Line || c.reply == Reply::Close};
        sqlite3_rollback_hook(handle, &ConnectionWatch::onRollback, &watch);
        sqlite3_update_hook(handle, &ConnectionWatch::onUpdate, &watch);
        const QString seen = rowsLeftBy(f, [&] { scan(f, daemon); });
        sqlite3_rollback_hook(handle, nullptr, nullptr);
        sqlite3_update_hook(handle, nullptr, nullptr);

        EXPECT_EQ(seen.toStdString(), expected.toStdString());
        EXPECT_EQ(watch.rollbacks, c.claimsUndone);
        EXPECT_FALSE(vyrnConnectionInTransaction(db_));
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("SELECT status, COALESCE(signature_version,''), COALESCE(reused_from_scan_id,0), "
                                 "attempt_no FROM antivirus_scan_record WHERE file_pk=?"));
        q.addBindValue(f.filePk);
        ASSERT_TRUE(q.exec() && q.next()) << q.lastError().text().toStdString();
        EXPECT_EQ(q.value(0).toString(), QLatin1String(c.status));
        EXPECT_EQ(q.value(1).toString(), QLatin1String(c.signatureVersion));
        EXPECT_EQ(q.value(2).toLongLong(), c.reusedFrom ? cleanId : 0);
        EXPECT_EQ(q.value(3).toLongLong(), 1);
        EXPECT_FALSE(q.next()) << "one record per scan";
    }
}

}  // namespace

}  // namespace antivirus_version_probe_test

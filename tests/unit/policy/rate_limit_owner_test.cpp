// The evidence that ends a stale lease, on real processes and files: process identities (own, reaped, out of
// range), request ids, marker files (empty, symbolic links, too old), and the lease check itself inside the
// caller's transaction.
#include "unit/policy/rate_limit_fixture.h"

#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

using zulvas_test::RateLimitTest;

// Follows one child from start to reaping, then probes the edges of the pid range. Gone is an
// answer about a pid that could exist, while Unknown says that the number itself cannot be asked
// about.
TEST(ProcessIdentity, OwnChildAndOutOfRange)
{
    const VyrnProcessIdentity self = processIdentity(::getpid());
    ASSERT_EQ(self.status, VyrnProcessStatus::Alive);
    EXPECT_TRUE(self.identity.startsWith(QLatin1String("linux-proc-start:"))) << self.identity.toStdString();
    EXPECT_EQ(processIdentity(::getpid()).identity, self.identity) << "stable while the process lives";

    // Start times count in clock ticks (100 a second): the child starts a few ticks after this process, or two
    // processes started within one tick would rightly share a start.
    QThread::msleep(50);
    QProcess child;
    // The child sleeps far longer than the checks take, so the kill below is what ends it.
    child.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(child.waitForStarted());
    const qint64 pid = child.processId();
    const VyrnProcessIdentity running = processIdentity(pid);
    EXPECT_EQ(running.status, VyrnProcessStatus::Alive);
    EXPECT_NE(running.identity, self.identity) << "another process, another start";
    child.kill();
    // Waiting also reaps the child. A killed process that nobody has waited for stays as a zombie
    // and keeps its pid, so without this step the pid would not be free yet.
    ASSERT_TRUE(child.waitForFinished());
    const VyrnProcessIdentity reaped = processIdentity(pid);
    EXPECT_EQ(reaped.status, VyrnProcessStatus::Gone);
    EXPECT_TRUE(reaped.identity.isEmpty());

    // 4294967296 is 2^32, one more than 32 bits can hold. Cut down to 32 bits it would become 0,
    // so the range has to be judged on the 64-bit value.
    for (qint64 pid : {qint64(0), qint64(-1), qint64(4294967296LL)}) {
        const VyrnProcessIdentity out = processIdentity(pid);
        EXPECT_EQ(out.status, VyrnProcessStatus::Unknown) << pid;
        EXPECT_TRUE(out.identity.isEmpty());
    }
    // 2^32 - 1 is the last number in range, so it is looked up and found Gone instead of being
    // refused as Unknown.
    EXPECT_EQ(processIdentity(4294967295LL).status, VyrnProcessStatus::Gone) << "no pid that large exists";
}

TEST(CompletionMarkers, RequestIdsAndMarkerFiles)
{
    // A valid id is an upper-case RQ followed by exactly 32 lower-case hex digits. The bad ones
    // change one thing each: digit case, prefix case, 31 digits, 33 digits, and a g among the
    // digits.
    const std::pair<const char*, bool> ids[] = {
        {"RQ0123456789abcdef0123456789abcdef", true},  {"RQ0123456789ABCDEF0123456789ABCDEF", false},
        {"rq0123456789abcdef0123456789abcdef", false}, {"RQ0123456789abcdef0123456789abcde", false},
        {"RQ0123456789abcdef0123456789abcdef0", false}, {"RQ0123456789abcdef0123456789abcdeg", false},
        {"", false},
    };
    for (const auto& [id, valid] : ids)
        EXPECT_EQ(isRateLimitRequestId(QString::fromLatin1(id)), valid) << id;

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Closes the file before returning, so its content and time are settled when the checks read
    // them.
    const auto write = [&](const char* name, const QByteArray& content) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        return f.fileName();
    };
    const QString good = write("A.log", "1");
    write("EMPTY.log", QByteArray());
    // The link points at a good marker, so a check that followed links would accept it.
    ASSERT_TRUE(QFile::link(good, dir.filePath(QStringLiteral("LINK.log"))));
    const qint64 mtime = QFileInfo(good).lastModified().toSecsSinceEpoch();

    QString path;
    // The id A stands for the file A.log in the directory. A marker exactly as old as the limit
    // still counts; the next check asks for one second more and is refused.
    EXPECT_TRUE(completionMarkerPresent(dir.path(), QStringLiteral("A"), mtime, &path));
    EXPECT_EQ(path, good);
    // Cleared here so that the isEmpty check below proves that none of the four refusals writes a
    // path.
    path.clear();
    EXPECT_FALSE(completionMarkerPresent(dir.path(), QStringLiteral("A"), mtime + 1, &path)) << "older than asked";
    // A limit of 0 rules out age as the reason for this refusal and the two after it.
    EXPECT_FALSE(completionMarkerPresent(dir.path(), QStringLiteral("EMPTY"), 0, &path));
    EXPECT_FALSE(completionMarkerPresent(dir.path(), QStringLiteral("LINK"), 0, &path));
    EXPECT_FALSE(completionMarkerPresent(dir.path(), QStringLiteral("NONE"), 0, &path));
    EXPECT_TRUE(path.isEmpty());

    removeCompletionMarker(dir.filePath(QStringLiteral("LINK.log")));
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("LINK.log"))).isSymLink()) << "links are never removed";
    removeCompletionMarker(dir.path());
    EXPECT_TRUE(QFileInfo(dir.path()).isDir());
    removeCompletionMarker(QString());
    // Only now is a plain marker file passed. Its removal shows that the link and the directory
    // were spared on purpose, not because the call does nothing.
    removeCompletionMarker(good);
    EXPECT_FALSE(QFileInfo::exists(good));
}

class LeaseCheck : public RateLimitTest {};

// Moves the time argument past one lease that ends at 200. The return value says whether the check
// itself worked; whether a lease stands in the way is reported apart, in blocked.
TEST_F(LeaseCheck, InsideTheCallersTransaction)
{
    VyrnRateLimitService s = service();
    // Both outputs start with the opposite of what is expected, so the check must overwrite them
    // even when there is no lease.
    bool blocked = true;
    QString marker = QStringLiteral("x"), err;
    ASSERT_TRUE(s.endStaleTransferLease(db(), tenant, QStringLiteral("upload"), 100, &blocked, &marker, &err));
    EXPECT_FALSE(blocked);
    EXPECT_TRUE(marker.isEmpty());

    // The owner is this test process with its real identity, so nothing about the owner can end
    // the lease. Only time can.
    seed.exec(QStringLiteral("INSERT INTO rate_limit_transfer_lease(lease_id, corp_id, tenant_id, direction, "
                             "owner_type, owner_key, owner_process_id, owner_process_identity, expected_bytes, "
                             "bytes_per_second, state, expires_at, created_at, updated_at) VALUES("
                             "'RL0123456789ABCDEF0123456789ABCDEF', 'C1', ?, 'upload', 't', 'k', ?, ?, 1, 1, 'active', "
                             "200, 100, 100)"),
              {tenant, qint64(::getpid()), processIdentity(::getpid()).identity});
    ASSERT_TRUE(s.endStaleTransferLease(db(), tenant, QStringLiteral("upload"), 150, &blocked, &marker, &err));
    EXPECT_TRUE(blocked) << "the owner still streams";
    ASSERT_TRUE(s.endStaleTransferLease(db(), tenant, QStringLiteral("download"), 150, &blocked, &marker, &err));
    EXPECT_FALSE(blocked) << "the other direction is free";
    // The limit is 200 + 300 = 500 and has to be passed, not just reached: 500 still blocks and
    // 501 does not.
    ASSERT_TRUE(s.endStaleTransferLease(db(), tenant, QStringLiteral("upload"), 500, &blocked, &marker, &err));
    EXPECT_TRUE(blocked) << "300 s past its end is not yet overdue";
    ASSERT_TRUE(s.endStaleTransferLease(db(), tenant, QStringLiteral("upload"), 501, &blocked, &marker, &err));
    EXPECT_FALSE(blocked);
    // State and end reason are joined by a slash. The lease is ended although its owner is still
    // alive.
    EXPECT_EQ(leaseState(QStringLiteral("RL0123456789ABCDEF0123456789ABCDEF")),
              QStringLiteral("expired/lease_overdue"));

    // Without the table the query fails. That must come back as false with an error, so that a
    // caller cannot mistake it for a free direction.
    seed.exec(QStringLiteral("ALTER TABLE rate_limit_transfer_lease RENAME TO moved"));
    EXPECT_FALSE(s.endStaleTransferLease(db(), tenant, QStringLiteral("upload"), 1, &blocked, &marker, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_transfer_lease_query_failed:"))) << err.toStdString();
}

}  // namespace

// A file arriving from a peer node at a node whose database is PostgreSQL: node-a (SQLite) offers a finalized send
// of alice to bob@node-b over mutual TLS through both nginx node fronts; node-b, on a throw-away cluster, takes the
// offer, pulls every chunk from node-a's front, finalizes the received file and acknowledges; node-a finishes its
// send. bob downloads the file from node-b byte for byte, and alice's row of the send ends delivered, without error.
// node-b is also killed in the middle of its pull and started again.
#include "integration/postgresql/peer_pair_on_postgresql.h"

#include <signal.h>

namespace peer_receive_on_postgresql_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::waitUntil;

using PeerReceiveOnPostgresql = zulvas_test::PeerPairOnPostgresql<zulvas_test::PeerOnPostgresql::Receiver>;

TEST_F(PeerReceiveOnPostgresql, AFileFromAPeerArrivesWholeAndTheSendEndsDelivered)
{
    sendAndExpectArrivedWhole(zulvas_test::patternBytes(3 * kChunk + 777, 1));
    if (HasFatalFailure())
        return;
    // Every step of the received file's finalize went through, its archive step too (which a received file skips).
    const ProcessResult receiver = b.proc.stop();
    EXPECT_EQ(receiver.stderrCount("archive finalize trigger failed"), 0) << receiver.err.right(4000).toStdString();
}

// The receiving server is killed in the middle of its pull, its PostgreSQL sessions cut with it, and started again on
// the same database: the claim its dead process held on the file is let go at the start, and the pull goes on to the
// whole file.
TEST_F(PeerReceiveOnPostgresql, AReceiverKilledInThePullGoesOnAfterItsRestart)
{
    const QByteArray content = zulvas_test::patternBytes(12 * kChunk + 99, 2);
    start(b);
    seedSend(content);
    start(a, QStringLiteral("2m"));
    if (HasFatalFailure())
        return;
    const auto pulled = [&] {
        return scalar(QStringLiteral("SELECT COALESCE(MAX(f.chunk_fin_cnt), 0) FROM task t JOIN task_file f ON "
                                     "f.task_pk = t.id WHERE t.task_id = ?"),
                      {taskId})
            .toLongLong();
    };
    ASSERT_TRUE(waitUntil([&] { return pulled() >= 2; })) << logs();

    ASSERT_EQ(::kill(pid_t(b.proc.processId()), SIGKILL), 0);
    EXPECT_TRUE(b.proc.stop().crashed);
    b.front.reset();
    ASSERT_LT(pulled(), 13) << "the pull ended before the kill";
    // The dead process's claim on the file, far from its end.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic d JOIN task t ON t.id = d.task_pk WHERE "
                                    "t.task_id = ? AND d.file_pk IS NOT NULL AND d.claim_expires_at > ?"),
                     {taskId, QDateTime::currentSecsSinceEpoch() + 60})
                  .toInt(),
              1)
        << receiveState().toStdString();

    start(b);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(waitUntil([&] { return bothAcknowledged(); })) << logs();
    expectArrivedWhole(content);
    const ProcessResult restarted = b.proc.stop();
    EXPECT_EQ(restarted.stderrCount("released claims of ended processes"), 1)
        << restarted.err.right(4000).toStdString();
}

}  // namespace

}  // namespace peer_receive_on_postgresql_test

// A file leaving a node whose database is PostgreSQL for a peer node: node-a, on a throw-away cluster, offers a
// finalized send of alice to bob@node-b over mutual TLS through both nginx node fronts; node-b (SQLite) takes the
// offer, pulls every chunk from node-a's front, finalizes the received file and acknowledges; node-a finishes its
// send. bob downloads the file from node-b byte for byte, and alice's row of the send ends delivered, without error.
#include "integration/postgresql/peer_pair_on_postgresql.h"

namespace peer_send_on_postgresql_test {

namespace {

using PeerSendOnPostgresql = zulvas_test::PeerPairOnPostgresql<zulvas_test::PeerOnPostgresql::Sender>;

TEST_F(PeerSendOnPostgresql, AFileLeavesWholeForThePeerAndTheSendEndsDelivered)
{
    sendAndExpectArrivedWhole(zulvas_test::patternBytes(4 * kChunk + 321, 3));
    if (HasFatalFailure())
        return;
    // Nothing on the sender's road failed on the way (a failure tried again would still end delivered).
    EXPECT_EQ(sql(a, QStringLiteral("SELECT retry_count FROM task WHERE id=?"), {sendPk}).toInt(), 0) << logs();
}

}  // namespace

}  // namespace peer_send_on_postgresql_test

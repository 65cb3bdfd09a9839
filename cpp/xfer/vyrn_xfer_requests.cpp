// The parts of node-to-node transfer that are not in this build yet: the sending side of a peer's acknowledgement,
// and the chunk pulls and acknowledgements of received transfers. Each refuses with a clear code and touches
// nothing; the passes answer an empty round without an error while there is no received transfer to work on, so
// an idle node does not log a failure on every tick.
#include "xfer/vyrn_xfer_service.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"

#include <QSqlError>
#include <QVariant>

namespace {

constexpr char kNotBuilt[] = "xfer_receive_pass_not_built";

// ?1 this node
constexpr char kReceivingTasks[] =
    "SELECT 1 FROM task WHERE src_node<>? AND local_node=? AND stage='X' AND status IN ('W','R') "
    "AND cancelled_at IS NULL LIMIT 1";
constexpr char kUnacknowledgedTasks[] =
    "SELECT 1 FROM task WHERE src_node<>? AND local_node=? AND stage='X' AND status='F' AND xfer_ack_at IS NULL "
    "AND cancelled_at IS NULL LIMIT 1";

// Whether a received transfer waits for the pass: true on a query failure too, so that it is reported.
bool receiveWorkWaits(const QSqlDatabase& db, const char* sql, const QString& nodeId, QString* err)
{
    VyrnStatement q(db, QString::fromLatin1(sql));
    q->addBindValue(nodeId);
    q->addBindValue(nodeId);
    if (!q.isPrepared() || !q->exec()) {
        if (err)
            *err = QStringLiteral("xfer_receive_query_failed:") + sqliteErrorText(q->lastError());
        return true;
    }
    if (!q->next())
        return false;
    if (err)
        *err = QString::fromLatin1(kNotBuilt);
    return true;
}

}  // namespace

QJsonObject VyrnXferService::xferAck(const QString&, const QJsonObject&, QString* err, int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 501;
    return {};
}

QList<VyrnChunkPullJob> VyrnXferService::claimMissingChunks(int, QString* err)
{
    receiveWorkWaits(db, kReceivingTasks, config.nodeId, err);
    return {};
}

bool VyrnXferService::pullClaimedChunk(const VyrnChunkPullJob&, QString* err)
{
    if (err)
        *err = QString::fromLatin1(kNotBuilt);
    return false;
}

int VyrnXferService::ackFinishedReceiveTasks(QString* err)
{
    return receiveWorkWaits(db, kUnacknowledgedTasks, config.nodeId, err) ? -1 : 0;
}

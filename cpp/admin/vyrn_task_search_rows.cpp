/*
 * Builds the task rows that the searches return, and the SQL pieces those searches are put
 * together from. taskSearchColumns and taskSearchRow form a pair: the row is read by column index,
 * so a change of order in one needs the same change in the other. One helper splits user
 * addresses, both for a search value that becomes a condition and for a destination whose node has
 * to be found.
 */
#include "admin/vyrn_task_search_rows.h"

#include "admin/vyrn_task_ledger.h"
#include "audit/vyrn_audit.h"
#include "task/vyrn_task.h"

#include <QVariant>

namespace
{

// The inner "@" of a user address: after the first character and before the last; -1 when there is none.
int innerAt(const QString& value)
{
    // For a@b@n1 the last @ counts, giving a@b and n1; @n1 and a@ both yield -1.
    const int at = value.lastIndexOf(QLatin1Char('@'));
    return (at > 0 && at < value.size() - 1) ? at : -1;
}

}  // namespace

QString taskSearchColumns(const QString& p)
{
    // One arg call fills every %1, so the prefix t. gives t.id, t.task_id and so on. The CASE
    // turns a NULL or empty destination type into 'user', the value taskSearchRow compares with.
    return QStringLiteral("%1id, %1task_id, %1display_no, %1created_at, %1stage, %1status, %1src_user, %1dst_user, "
                          "%1subject, %1file_cnt, %1total_size, %1src_node, %1dst_node, %1corp_id, "
                          "CASE WHEN %1dst_type IS NULL OR %1dst_type='' THEN 'user' ELSE %1dst_type END, "
                          "COALESCE(%1dst_address, '')")
        .arg(p);
}

QString receiverParty(const QString& dstType, const QString& dstNode, const QString& dst)
{
    if (dstType == QLatin1String("user")) {
        if (!dstNode.isEmpty())
            return dstNode;
        // With no node given, bob@n2 yields n2 and plain bob yields localSystem.
        const int at = innerAt(dst);
        return at >= 0 ? dst.mid(at + 1) : QStringLiteral("localSystem");
    }
    if (dstType == QLatin1String("email"))
        return QStringLiteral("email");
    if (dstType == QLatin1String("objectStorage") || dstType == QLatin1String("object_storage"))
        return QStringLiteral("objectStorage");
    if (dstType == QLatin1String("netdisk") || dstType == QLatin1String("net_disk"))
        return QStringLiteral("netdisk");
    return dstType;
}

QJsonObject taskSearchRow(const QSqlQuery& q, const QJsonArray& files)
{
    const QString displayNo = q.value(2).toString();
    const QString srcUser = q.value(6).toString();
    const QString dstUser = q.value(7).toString();
    const QString srcNode = q.value(11).toString();
    const QString dstNode = q.value(12).toString();
    const QString dstType = q.value(14).toString();
    const QString dstAddress = q.value(15).toString();
    const QString src = userAtNode(srcUser, srcNode);
    QString dst = dstAddress;
    // A stored address wins. Otherwise only a user destination is combined with its node; other
    // types show the bare dst_user.
    if (dst.isEmpty())
        dst = dstType == QLatin1String("user") ? userAtNode(dstUser, dstNode) : dstUser;
    const qint64 totalSize = q.value(10).toLongLong();

    QJsonObject row;
    // The id field carries the display number; the database id in column 0 is not passed on.
    row.insert(QStringLiteral("id"), displayNo);
    row.insert(QStringLiteral("taskId"), q.value(1).toString());
    row.insert(QStringLiteral("displayNo"), displayNo);
    row.insert(QStringLiteral("time"), ledgerLocalTime(q.value(3).toLongLong()));
    row.insert(QStringLiteral("stage"), q.value(4).toString());
    row.insert(QStringLiteral("status"), q.value(5).toString());
    row.insert(QStringLiteral("src"), src);
    row.insert(QStringLiteral("srcAddress"), src);
    row.insert(QStringLiteral("dst"), dst);
    // dst is passed after the fallback above, so a node written inside the address is still found
    // when dst_node is empty.
    row.insert(QStringLiteral("receiverParty"), receiverParty(dstType, dstNode, dst));
    row.insert(QStringLiteral("dstType"), dstType);
    row.insert(QStringLiteral("dstAddress"), dst);
    row.insert(QStringLiteral("subject"), q.value(8).toString());
    row.insert(QStringLiteral("fileCnt"), q.value(9).toLongLong());
    row.insert(QStringLiteral("totalSize"), totalSize);
    row.insert(QStringLiteral("dataSize"), totalSize);
    row.insert(QStringLiteral("srcNode"), srcNode);
    row.insert(QStringLiteral("dstNode"), dstNode);
    row.insert(QStringLiteral("corpId"), q.value(13).toString());
    row.insert(QStringLiteral("fileList"), files);
    return row;
}

qint64 parseSearchTime(const QString& text)
{
    // The audit search reads its times by the same rule.
    return parseAuditTime(text);
}

void addUserNodeCondition(QStringList* conditions, QVariantList* binds, const QString& userColumn,
                          const QString& nodeColumn, const QString& value)
{
    const int at = innerAt(value);
    if (at >= 0) {
        // The two binds follow the placeholder order: bob@n1 binds bob, then n1.
        conditions->append(QStringLiteral("(%1=? AND %2=?)").arg(userColumn, nodeColumn));
        binds->append(value.left(at));
        binds->append(value.mid(at + 1));
        return;
    }
    // Without an inner @ the node is left open, so the user matches on whatever node.
    conditions->append(QStringLiteral("%1=?").arg(userColumn));
    binds->append(value);
}

/*
 * Covers the receiving side of a send: which nodes and users it may go to, how recipients are
 * described in JSON, who approves it, which overseas filing it needs, and the rows that give it a
 * display number and make it visible to a user. Each query runs on the connection passed in or
 * held by the service, and none of these functions opens or ends a transaction, so their writes
 * belong to whatever the caller has open. Failures come back as "code:detail" texts, in places
 * with an HTTP status. The profile lookup is the exception and degrades to the bare username.
 */
#include "task/vyrn_task.h"

#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

VyrnTaskService::VyrnTaskService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

// A peer enabled in the configuration is accepted without a query; one that is absent or disabled
// there is still looked up in node_peer, so either source can enable it. A false answer sets *err
// only when the query failed, so the caller needs a cleared error text to tell that from a peer
// that is not enabled.
bool VyrnTaskService::isPeerEnabled(QSqlDatabase connection, const QString& nodeId, QString* err) const
{
    for (const PeerNodeConfig& peer : config.peers) {
        if (peer.nodeId == nodeId && peer.enabled)
            return true;
    }
    QSqlQuery q(connection);
    q.prepare(QStringLiteral("SELECT enabled FROM node_peer WHERE node_id=? LIMIT 1"));
    q.addBindValue(nodeId);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("peer_lookup_failed:%1").arg(sqliteErrorText(q.lastError()));
        return false;
    }
    return q.next() && q.value(0).toLongLong() == 1;
}

// Outside "multi" mode, and for the own node, nothing is looked up. Unlike isPeerEnabled, each
// refusal sets an error: "tenant_node_not_visible" for a missing or hidden row, another code for a
// failed query.
bool checkTenantNodeVisible(QSqlDatabase db, const VyrnConfig& config, qint64 tenantId, const QString& nodeId,
                            QString* err)
{
    if (config.tenant.mode != QLatin1String("multi") || nodeId == config.nodeId)
        return true;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM tenant_node_visibility WHERE tenant_id=? AND node_id=? AND visible=1 "
                             "LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(nodeId);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("tenant_node_visibility_lookup_failed:%1").arg(sqliteErrorText(q.lastError()));
        return false;
    }
    if (q.next())
        return true;
    if (err)
        *err = QStringLiteral("tenant_node_not_visible");
    return false;
}

// Builds the profile shown for a recipient. The left joins keep a user who has no active profile
// or department, with empty texts in those fields. For an unknown user only username and
// displayText are present, and for a blank name only username, so readers must cope with missing
// keys.
QJsonObject lookupUserOrgProfile(QSqlDatabase db, qint64 tenantId, const QString& usernameIn)
{
    const QString username = usernameIn.trimmed();
    QJsonObject out{{QStringLiteral("username"), username}};
    if (username.isEmpty())
        return out;
    // Prepared once per connection: every recipient of a send or a clone is looked up.
    VyrnStatement st(
        db,
        QStringLiteral("SELECT u.username, COALESCE(u.display_name,''), COALESCE(d.name,''), COALESCE(p.title_name,'') "
                       "FROM app_user u "
                       "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
                       "LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id AND "
                       "d.status=0 WHERE u.tenant_id=? AND u.username=? LIMIT 1"));
    QSqlQuery& q = st.query();
    // The comma expression binds the values and negates exec, and it is reached only when the
    // statement was prepared. A failed prepare, a failed query and an unknown user all end in the
    // same fallback.
    if (!st.isPrepared() || (q.addBindValue(tenantId), q.addBindValue(username), !q.exec()) || !q.next()) {
        out.insert(QStringLiteral("displayText"), username);
        return out;
    }
    const QString stored = q.value(0).toString();
    const QString name = q.value(1).toString();
    out.insert(QStringLiteral("username"), stored);
    out.insert(QStringLiteral("name"), name);
    out.insert(QStringLiteral("displayText"), displayNameWithUsername(stored, name));
    out.insert(QStringLiteral("department"), q.value(2).toString());
    out.insert(QStringLiteral("title"), q.value(3).toString());
    return out;
}

// Returns the first snapshot in the body whose user and node both match, ignoring case and outer
// spaces. An empty node matches only a snapshot that names no node. The object is handed back
// exactly as the client sent it, so its fields are unchecked; no match gives an empty object.
QJsonObject recipientSnapshotsFromPayload(const QJsonObject& body, const QString& username, const QString& node)
{
    const QString wantUser = username.trimmed().toLower();
    const QString wantNode = node.trimmed().toLower();
    for (const QJsonValue& v : body.value(QStringLiteral("recipientSnapshots")).toArray()) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        // "username" takes precedence and "dstUser" fills in for it; the node below is read the
        // same way, from "dstNode" and then "node".
        const QString user =
            jsonStringValue(o, QStringLiteral("username"), jsonStringValue(o, QStringLiteral("dstUser"), QString()))
                .trimmed()
                .toLower();
        const QString nodeText =
            jsonStringValue(o, QStringLiteral("dstNode"), jsonStringValue(o, QStringLiteral("node"), QString()))
                .trimmed()
                .toLower();
        if (user == wantUser && nodeText == wantNode)
            return o;
    }
    return {};
}

// Translates the stored source into the name used in the JSON: "snapshot" is shown as "directory",
// two values pass unchanged, and anything else becomes empty so that no unknown source reaches a
// reader.
QString recipientDisplayTextSource(const QString& storedSource)
{
    const QString source = storedSource.trimmed();
    if (source == QLatin1String("peer_directory") || source == QLatin1String("sender"))
        return source;
    if (source == QLatin1String("snapshot"))
        return QStringLiteral("directory");
    return QString();
}

// The short form of a recipient. An empty display text is replaced by the address, so a reader has
// something to show as long as either is set.
QJsonArray recipientSnapshotJson(const QList<SendRecipient>& recipients)
{
    QJsonArray out;
    for (const SendRecipient& r : recipients) {
        out.append(QJsonObject{{QStringLiteral("username"), r.username},
                               {QStringLiteral("dstAddress"), r.dstAddress},
                               {QStringLiteral("displayText"), r.displayText.isEmpty() ? r.dstAddress : r.displayText},
                               {QStringLiteral("department"), r.department},
                               {QStringLiteral("title"), r.title},
                               {QStringLiteral("displayTextSource"), recipientDisplayTextSource(r.infoSource)}});
    }
    return out;
}

// The full form, with destination fields and an ordinal that counts from 0 in list order. The
// username is written under two keys, "username" and "dstUser", the same pair
// recipientSnapshotsFromPayload accepts.
QJsonArray recipientEntryJson(const QList<SendRecipient>& recipients)
{
    QJsonArray out;
    int ordinal = 0;
    for (const SendRecipient& r : recipients) {
        out.append(QJsonObject{{QStringLiteral("dst"), r.dst},
                               {QStringLiteral("username"), r.username},
                               {QStringLiteral("dstUser"), r.username},
                               {QStringLiteral("dstNode"), r.dstNode},
                               {QStringLiteral("dstType"), r.dstType},
                               {QStringLiteral("dstAddress"), r.dstAddress},
                               {QStringLiteral("displayText"), r.displayText.isEmpty() ? r.dstAddress : r.displayText},
                               {QStringLiteral("department"), r.department},
                               {QStringLiteral("title"), r.title},
                               {QStringLiteral("displayTextSource"), recipientDisplayTextSource(r.infoSource)},
                               {QStringLiteral("ordinal"), ordinal++}});
    }
    return out;
}

// A non-empty "approverUsernames" list wins. Otherwise "approverUsername", and failing that
// "approver", becomes a list of one; with none of them the result is empty. Only the list form has
// its blank entries removed.
QJsonArray approverUsernamesJson(const QJsonObject& body)
{
    const QJsonArray listed = jsonStringArray(body, QStringLiteral("approverUsernames"));
    const QString approver = jsonStringValue(body, QStringLiteral("approver"), QString());
    const QString single = jsonStringValue(body, QStringLiteral("approverUsername"), approver);
    if (listed.isEmpty() && !single.isEmpty())
        return QJsonArray{single};
    return listed;
}

// Settles which filing a send to the target node carries. filingId is read and written and must
// not be null: it comes in as the caller's choice, possibly empty, and goes out as the filing to
// use, or empty when none is needed. An overseas target with no choice made gets the tenant's
// filing only if exactly one is currently valid.
bool VyrnTaskService::checkOverseasFiling(QSqlDatabase connection, qint64 tenantId, const QString& targetNode,
                                          QString* filingId, QString* err, int* status) const
{
    if (targetNode.isEmpty()) {
        filingId->clear();
        return true;
    }
    QSqlQuery q(connection);
    q.prepare(QStringLiteral("SELECT overseas FROM node_peer WHERE node_id=? AND enabled=1 LIMIT 1"));
    q.addBindValue(targetNode);
    if (!q.exec()) {
        setErr(err, status, QStringLiteral("target_node_overseas_lookup_failed:%1").arg(sqliteErrorText(q.lastError())),
               500);
        return false;
    }
    if (!q.next()) {
        setErr(err, status, QStringLiteral("target_node_not_found"), 404);
        return false;
    }
    if (q.value(0).toLongLong() == 0) {
        // A filing makes no sense for a target that is not overseas, so one sent along is cleared
        // instead of being refused.
        filingId->clear();
        return true;
    }
    // A filing the caller names is kept if it belongs to the tenant and is active; no other is put
    // in its place.
    if (!filingId->isEmpty()) {
        QSqlQuery f(connection);
        f.prepare(QStringLiteral(
            "SELECT 1 FROM filing_record WHERE tenant_id=? AND filing_id=? AND status='active' LIMIT 1"));
        f.addBindValue(tenantId);
        f.addBindValue(*filingId);
        if (!f.exec()) {
            setErr(err, status, QStringLiteral("filing_lookup_failed:%1").arg(sqliteErrorText(f.lastError())), 500);
            return false;
        }
        if (!f.next()) {
            setErr(err, status, QStringLiteral("filing_not_found"), 404);
            return false;
        }
        return true;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QSqlQuery a(connection);
    // Two rows are enough to tell one filing from several, hence the limit. A null bound leaves
    // that end of the period open, and the same time is bound once for each end.
    a.prepare(QStringLiteral("SELECT filing_id FROM filing_record WHERE tenant_id=? AND status='active' "
                             "AND (valid_from IS NULL OR valid_from<=?) AND (valid_until IS NULL OR valid_until>=?) "
                             "ORDER BY created_at DESC, id DESC LIMIT 2"));
    a.addBindValue(tenantId);
    a.addBindValue(now);
    a.addBindValue(now);
    if (!a.exec()) {
        setErr(err, status, QStringLiteral("active_filing_lookup_failed:%1").arg(sqliteErrorText(a.lastError())), 500);
        return false;
    }
    QStringList found;
    while (a.next())
        found.append(a.value(0).toString());
    if (found.isEmpty()) {
        setErr(err, status, QStringLiteral("overseas_filing_required"), 409);
        return false;
    }
    // With several valid filings the newest is not picked silently; the caller must call again
    // with one named.
    if (found.size() > 1) {
        setErr(err, status, QStringLiteral("overseas_filing_selection_required"), 409);
        return false;
    }
    *filingId = found.first();
    return true;
}

qint64 VyrnTaskService::nextTaskDisplayNumber(const QString& sourceNode, qint64 tenantId, QString* err) const
{
    // The `::` is needed because the member of the same name hides the free function inside the
    // class.
    return ::nextTaskDisplayNumber(db, sourceNode, tenantId, err);
}

// Hands out the next number for one source node and tenant, starting at 1; 0 means failure. It
// creates the counter if missing, raises it, then reads it back less one: a new row holds 1,
// becomes 2 and yields 1, the next call yields 2. Call it inside a transaction: otherwise two
// connections could both raise the counter before either reads it, and both would get the same
// number.
qint64 nextTaskDisplayNumber(const QSqlDatabase& db, const QString& sourceNode, qint64 tenantId, QString* err)
{
    if (sourceNode.isEmpty() || tenantId < 1) {
        if (err)
            *err = QStringLiteral("bad_display_scope");
        return 0;
    }
    {
        // An existing counter is left as it is, so this can run on each call without setting the
        // sequence back.
        VyrnStatement init(db, QStringLiteral("{insert_or_ignore} INTO task_display_seq(src_node, tenant_id, next_seq, "
                                              "updated_at) VALUES(?, ?, 1, {now})"));
        init->addBindValue(sourceNode);
        init->addBindValue(tenantId);
        if (!init.isPrepared() || !init->exec()) {
            if (err)
                *err = QStringLiteral("display_seq_init_failed:%1").arg(sqliteErrorText(init->lastError()));
            return 0;
        }
    }
    {
        VyrnStatement step(db, QStringLiteral("UPDATE task_display_seq SET next_seq=next_seq+1, "
                                              "updated_at={now} WHERE src_node=? AND tenant_id=?"));
        step->addBindValue(sourceNode);
        step->addBindValue(tenantId);
        if (!step.isPrepared() || !step->exec()) {
            if (err)
                *err = QStringLiteral("display_seq_update_failed:%1").arg(sqliteErrorText(step->lastError()));
            return 0;
        }
        // The insert above should have left exactly one row for this pair. Any other count stops
        // here, before a number is read that was never reserved.
        if (step->numRowsAffected() != 1) {
            if (err)
                *err = QStringLiteral("display_seq_update_conflict");
            return 0;
        }
    }
    VyrnStatement read(db,
                       QStringLiteral("SELECT next_seq - 1 FROM task_display_seq WHERE src_node=? AND tenant_id=?"));
    read->addBindValue(sourceNode);
    read->addBindValue(tenantId);
    if (!read.isPrepared() || !read->exec() || !read->next()) {
        if (err)
            *err = QStringLiteral("display_seq_read_failed:%1").arg(sqliteErrorText(read->lastError()));
        return 0;
    }
    return read->value(0).toLongLong();
}

// Makes a task visible to one user on one side. A user id of 0 or less, or a side other than
// "sender" and "receiver", writes nothing and still returns true, so callers can pass a party
// without a local account. If the row exists it stays untouched, including a `visible` value
// changed since, so repeating the call does no harm.
bool insertTaskUserVisibility(QSqlDatabase db, const QString& corpId, qint64 tenantId, qint64 taskPk, qint64 userId,
                              const QString& side, qint64 now, QString* err)
{
    if (userId <= 0 || (side != QLatin1String("sender") && side != QLatin1String("receiver")))
        return true;
    // Prepared once per connection: every send and every cloned delivery writes two of these.
    VyrnStatement st(db, QStringLiteral("INSERT INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, "
                                        "visible, created_at, updated_at) VALUES(?,?,?,?,?,1,?,?) "
                                        "ON CONFLICT(task_pk, user_id, side) DO NOTHING"));
    QSqlQuery& q = st.query();
    if (st.isPrepared()) {
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(taskPk);
        q.addBindValue(userId);
        q.addBindValue(side);
        q.addBindValue(now);
        q.addBindValue(now);
    }
    if (!st.isPrepared() || !q.exec()) {
        if (err)
            *err = QStringLiteral("task_visibility_insert_failed:%1").arg(sqliteErrorText(q.lastError()));
        return false;
    }
    return true;
}

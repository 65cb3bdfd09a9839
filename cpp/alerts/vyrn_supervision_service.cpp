// The supervision registry, the peer lookup and the text helpers the log operations share.
#include "alerts/vyrn_supervision_service.h"

#include "admin/vyrn_peer_address_policy.h"
#include "alerts/vyrn_supervision_sql.h"
#include "core/vyrn_error_kit.h"
#include "org/vyrn_permission.h"
#include "xfer/vyrn_peer_certificates.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>

using namespace vyrn_supervision;

namespace
{

// Shared by every service object in the process. Zero means that no fixed time is set, so now()
// reads the system clock.
std::atomic<qint64> g_clockForTesting{0};

const QString kManage = QStringLiteral("supervision:manage");

}  // namespace

// ---- shared helpers ----------------------------------------------------------------------------------------------

QString vyrn_supervision::localTime(qint64 seconds)
{
    if (seconds <= 0)
        return QString();
    // A search page formats hundreds of these: the C library's conversion with the zone it has loaded, instead of
    // QDateTime's, which reloads the zone for every conversion. Years past four digits go the long way.
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    // 253402300800 is the first second of year 10000 in UTC. A zone east of UTC enters that year
    // some hours earlier, which is why the converted year is tested as well. A failed localtime_r
    // also falls through to the QDateTime path.
    if (seconds < 253402300800LL && localtime_r(&t, &local) && local.tm_year + 1900 <= 9999) {
        char text[80];  // room for any int in each field, which the compiler cannot rule out
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        return QString::fromLatin1(text);
    }
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}

// Takes the first key that yields non-empty text, so the order of keys is their priority. Strings
// are trimmed and numbers lose their fraction: {"nodeId": "  ", "id": 7} read with nodeId before
// id gives "7". Booleans, nulls, arrays and objects leave the text empty and the search moves on.
QString firstJsonText(const QJsonObject& obj, const QStringList& keys, const QString& def)
{
    for (const QString& key : keys) {
        const QJsonValue v = obj.value(key);
        QString text;
        if (v.isString())
            text = v.toString().trimmed();
        else if (v.isDouble())
            text = QString::number(qint64(v.toDouble()));
        if (!text.isEmpty())
            return text;
    }
    return def;
}

// Returns the first key that holds a number, or a string that parses completely as a base-10
// integer. A number ends the search even when it is 0, while a string such as "12.5" or "abc" is
// passed over for the next key.
qint64 firstJsonInteger(const QJsonObject& obj, const QStringList& keys, qint64 def)
{
    for (const QString& key : keys) {
        const QJsonValue v = obj.value(key);
        if (v.isDouble()) {
            // Whole numbers beyond 2^53 keep their exact value; others lose the fraction.
            const qint64 exact = v.toInteger(std::numeric_limits<qint64>::min());
            if (exact != std::numeric_limits<qint64>::min())
                return exact;
            return qint64(v.toDouble());
        }
        if (v.isString()) {
            bool ok = false;
            const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
            if (ok)
                return n;
        }
    }
    return def;
}

// Builds a contains-pattern in which the user's own wildcards match literally: a_5% becomes
// %a\_5\%%. It only works in a query that names the backslash as its escape character, as the
// search in nodeSrh does.
QString supervisionLikePattern(const QString& keyword)
{
    QString escaped = keyword;
    // The backslash has to be doubled first. Done after the other two, this step would also double
    // the backslashes they add, and % and _ would act as wildcards again.
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('%'), QStringLiteral("\\%"));
    escaped.replace(QLatin1Char('_'), QStringLiteral("\\_"));
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}

// Gives user@node only when both parts are present. Without a node the bare user is returned, and
// without a user the result is empty even if a node is known.
QString joinUserAtNode(const QString& user, const QString& node)
{
    if (!user.isEmpty() && !node.isEmpty())
        return QStringLiteral("%1@%2").arg(user, node);
    return user;
}

// Maps a destination type to the party that receives the data. Only "user" looks at the node: an
// empty node means this system, otherwise the node id is the party. Both spellings of the storage
// types fold into one, and an unknown type is returned unchanged.
QString supervisionReceiverParty(const QString& dstType, const QString& dstNode)
{
    if (dstType == QLatin1String("user"))
        return dstNode.isEmpty() ? QStringLiteral("localSystem") : dstNode;
    if (dstType == QLatin1String("email"))
        return QStringLiteral("email");
    if (dstType == QLatin1String("objectStorage") || dstType == QLatin1String("object_storage"))
        return QStringLiteral("objectStorage");
    if (dstType == QLatin1String("netdisk") || dstType == QLatin1String("net_disk"))
        return QStringLiteral("netdisk");
    return dstType;
}

QString supervisionCompactJson(const QJsonObject& obj)
{
    return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}

// Returns epoch seconds, with 0 for both empty and unparseable input, so a caller cannot tell the
// two apart from the result. Text without a zone is read as local time.
qint64 parseSupervisionTime(const QString& input)
{
    const QString text = input.trimmed();
    if (text.isEmpty())
        return 0;
    // fromString needs the whole text to fit the format, so each variant is tried in turn:
    // "2024-05-01 10:30" fails the first, matches the second and gets zero seconds.
    for (const char* format :
         {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd'T'HH:mm"}) {
        const QDateTime t = QDateTime::fromString(text, QString::fromLatin1(format));
        if (t.isValid())
            return t.toSecsSinceEpoch();
    }
    // The ISO parser picks up what the fixed formats refuse, such as a bare date, which becomes
    // local midnight, or a time with a Z or an offset.
    const QDateTime iso = QDateTime::fromString(text, Qt::ISODate);
    return iso.isValid() ? iso.toSecsSinceEpoch() : 0;
}

// Reads pageIdx, counted from 0, and pageRow, from 1 to 500. Missing or unusable values take the
// defaults 0 and 25, but a whole number out of range is refused. The outputs are written only on
// success. There is no status parameter, so the caller has to set the HTTP status itself.
bool supervisionPaging(const QJsonObject& request, int* pageIdx, int* pageRow, QString* err)
{
    // A whole JSON number is taken; anything else (strings included) counts as missing.
    const auto wholeNumber = [&request](const char* key, qint64 def) {
        const QJsonValue v = request.value(QLatin1String(key));
        if (!v.isDouble())
            return def;
        const double d = v.toDouble();
        // The round trip through qint64 drops a fraction, so 2.5 compares unequal and takes the
        // default, while 50.0 passes as 50.
        if (d != double(qint64(d)))
            return def;
        return qint64(d);
    };
    const qint64 idx = wholeNumber("pageIdx", 0);
    const qint64 row = wholeNumber("pageRow", 25);
    if (row < 1 || row > 500) {
        setErr(err, QStringLiteral("bad_page_row"));
        return false;
    }
    // Beyond this the offset would overflow; no result holds that many rows.
    if (idx < 0 || idx > 1000000000) {
        setErr(err, QStringLiteral("bad_page_idx"));
        return false;
    }
    *pageIdx = int(idx);
    *pageRow = int(row);
    return true;
}

// Separates two failures for the caller: a query that could not run gives 500, and a corporation
// id with no row gives 400, because the id came from the request.
bool supervisionCorpExists(QSqlDatabase db, const QString& corpId, QString* err, int* status)
{
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT 1 FROM tenant_corp WHERE corp_id=?"), {corpId})) {
        setErr(err, status, QStringLiteral("supervision_corp_lookup_failed:%1").arg(q.lastError().text()), 500);
        return false;
    }
    if (!q.next()) {
        setErr(err, status, QStringLiteral("supervision_corp_not_found"), 400);
        return false;
    }
    return true;
}

// ---- service -----------------------------------------------------------------------------------------------------

VyrnSupervisionService::VyrnSupervisionService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

// A positive value freezes now() for all service objects; zero or a negative value gives the
// system clock back.
void VyrnSupervisionService::setClockForTesting(qint64 now)
{
    g_clockForTesting.store(now);
}

qint64 VyrnSupervisionService::now() const
{
    const qint64 fixed = g_clockForTesting.load();
    return fixed > 0 ? fixed : QDateTime::currentSecsSinceEpoch();
}

// Names the one type of child this node may register, by a fixed hierarchy: a regulator manages
// parks, and a park manages enterprises. An empty result is a refusal with err and status already
// filled in, so callers just return.
QString VyrnSupervisionService::managedNodeType(QString* err, int* status) const
{
    const QString& role = config.supervision.role;
    if (role == QLatin1String("regulator"))
        return QStringLiteral("park");
    if (role == QLatin1String("park"))
        return QStringLiteral("enterprise");
    // An enterprise is the bottom level: supervision is on but it has no children to manage, hence
    // a different code from the one for any other role.
    if (role == QLatin1String("enterprise"))
        setErr(err, status, QStringLiteral("permission_denied"), 403);
    else
        setErr(err, status, QStringLiteral("supervision_disabled"), 403);
    return QString();
}

// Every node operation calls this first. The role is tested before the permission, so a node
// without supervision answers supervision_disabled whatever rights the caller holds.
bool VyrnSupervisionService::requirePermission(const AuthUser& caller, const QString& permissionKey, QString* err,
                                               int* status) const
{
    if (config.supervision.role == QLatin1String("none")) {
        setErr(err, status, QStringLiteral("supervision_disabled"), 403);
        return false;
    }
    QString permErr;
    if (!VyrnPermissionService(config, db).hasPermission(caller, permissionKey, &permErr)) {
        // The permission service's own error text is passed on when there is one; a plain refusal
        // without text becomes permission_denied. Both carry 403.
        setErr(err, status, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr, 403);
        return false;
    }
    setStatus(status, 200);
    return true;
}

// Merges two sources for a peer: the first enabled entry in the configuration, then the node_peer
// row, which takes precedence. The result is true only for a peer that may be used, and out, which
// may be null, is left untouched otherwise.
bool VyrnSupervisionService::lookupPeer(const QString& nodeId, PeerNodeConfig* out) const
{
    PeerNodeConfig candidate;
    bool found = false;
    for (const PeerNodeConfig& p : config.peers) {
        if (p.nodeId == nodeId && p.enabled) {
            candidate = p;
            found = true;
            break;
        }
    }
    QSqlQuery q(db);
    if (exec(q,
             QStringLiteral("SELECT api_base, file_base, tls_peer_name, cert_fingerprint, enabled FROM "
                            "node_peer WHERE node_id=?"),
             {nodeId}) &&
        q.next()) {
        // A row that is not enabled overrules the configuration, so a peer can be switched off in
        // the database even while its configured entry is enabled.
        if (q.value(4).toLongLong() != 1)
            return false;
        // Only the addresses, TLS name and fingerprint come from the row. Any other setting of a
        // configured entry, such as certificatePath, survives the overlay.
        candidate.nodeId = nodeId;
        candidate.apiBase = q.value(0).toString();
        candidate.fileBase = q.value(1).toString();
        candidate.tlsPeerName = q.value(2).toString();
        candidate.certFingerprint = q.value(3).toString();
        found = true;
    }
    if (!found)
        return false;
    // With a fingerprint set, the certificate file kept for this node wins if it exists. If it
    // does not, a configured path stays in use, and the expected path is filled in only when
    // nothing is configured.
    if (!candidate.certFingerprint.trimmed().isEmpty()) {
        const QString pinned = peerCertificatePath(config, nodeId);
        if (QFileInfo::exists(pinned) || candidate.certificatePath.trimmed().isEmpty())
            candidate.certificatePath = pinned;
    }
    candidate.enabled = true;
    if (out)
        *out = candidate;
    return true;
}

// Decides whether an address may be stored for a child, without writing anything. An empty address
// passes, because here it means "no change"; upsertChildPeer refuses it later if the node has no
// peer row yet.
bool VyrnSupervisionService::checkChildPeerAddress(const QString& nodeId, const QString& address, QString* err,
                                                   int* status)
{
    if (address.isEmpty())
        return true;
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT api_base FROM node_peer WHERE node_id=?"), {nodeId})) {
        setErr(err, status, QStringLiteral("supervision_peer_lookup_failed:%1").arg(q.lastError().text()), 500);
        return false;
    }
    // A child keeps the address its peer row has; a new one is held to the rule peers registered by the node
    // administration keep.
    if (q.next() && q.value(0).toString() == address)
        return true;
    // Ends the read before the host check, which can be slow when it has to look up a name.
    q.finish();
    // An address without a scheme ("10.0.0.5:8443") still names the host the node channel would dial.
    QString host = QUrl(address, QUrl::TolerantMode).host(QUrl::FullyDecoded);
    if (host.isEmpty())
        host = QUrl::fromUserInput(address).host(QUrl::FullyDecoded);
    QString code;
    // The policy check supplies the error code itself, which is passed to the caller unchanged
    // with status 400.
    if (!checkPeerNodeHost(config.nodeAuth.allowedPrivatePeerAddresses, host, &code)) {
        setErr(err, status, code, 400);
        return false;
    }
    return true;
}

// Points the child's peer row at address, creating the row if needed. An existing row with an
// empty address is left as it is; a missing row with an empty address is an error. Callers run
// checkChildPeerAddress first, since the address is not checked here.
bool VyrnSupervisionService::upsertChildPeer(const QString& nodeId, const QString& address, QString* err, int* status)
{
    QSqlQuery q(db);
    if (!exec(q, QStringLiteral("SELECT 1 FROM node_peer WHERE node_id=?"), {nodeId})) {
        setErr(err, status, QStringLiteral("supervision_peer_lookup_failed:%1").arg(q.lastError().text()), 500);
        return false;
    }
    const bool present = q.next();
    q.finish();
    const qint64 t = now();
    if (present) {
        if (address.isEmpty())
            return true;
        // One address serves both the API and the file channel. The enabled flag, TLS name and
        // fingerprint of the row are not touched, so a change of address does not turn a peer on
        // or off.
        QSqlQuery u(db);
        if (!exec(u,
                  QStringLiteral("UPDATE node_peer SET api_base=?, file_base=?, updated_at=? WHERE "
                                 "node_id=?"),
                  {address, address, t, nodeId})) {
            setErr(err, status, QStringLiteral("supervision_peer_update_failed:%1").arg(u.lastError().text()), 500);
            return false;
        }
        return true;
    }
    if (address.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_node_address"), 400);
        return false;
    }
    // A new row starts with enabled = 0, so registering a child does not by itself make it a
    // usable peer: lookupPeer refuses the node until the flag becomes 1.
    QSqlQuery i(db);
    if (!exec(i,
              QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, enabled, created_at, "
                             "updated_at) VALUES(?, ?, ?, 0, ?, ?)"),
              {nodeId, address, address, t, t})) {
        setErr(err, status, QStringLiteral("supervision_peer_insert_failed:%1").arg(i.lastError().text()), 500);
        return false;
    }
    return true;
}

namespace
{

// These lists are passed to firstJsonText, so the order is the priority: a body with both nodeId
// and id is read by nodeId.
const QStringList kNodeIdKeys{QStringLiteral("nodeId"), QStringLiteral("node"), QStringLiteral("id")};
const QStringList kAddressKeys{QStringLiteral("addr"), QStringLiteral("apiBase"), QStringLiteral("address"),
                               QStringLiteral("url")};
const QStringList kNameKeys{QStringLiteral("displayName"), QStringLiteral("name")};
const QStringList kCorpKeys{QStringLiteral("corpId"), QStringLiteral("enterprise")};

// Builds the answer of nodeAdd and nodeMod from the values of the request, without reading the
// stored row again.
QJsonObject nodeReply(const QString& nodeId, const QString& type, const QString& corpId, const QString& name,
                      bool enabled)
{
    return QJsonObject{{QStringLiteral("nodeId"), nodeId},
                       {QStringLiteral("nodeType"), type},
                       {QStringLiteral("corpId"), corpId},
                       {QStringLiteral("displayName"), name},
                       {QStringLiteral("enabled"), enabled}};
}

}  // namespace

// Registers a child of this node. The checks run from cheap to costly, with permission, role,
// request fields, corporation and address all settled before the write lock is taken. Inside the
// transaction the peer row is written first, then the registration.
QJsonObject VyrnSupervisionService::nodeAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requirePermission(caller, kManage, err, status))
        return QJsonObject();
    const QString managed = managedNodeType(err, status);
    if (managed.isEmpty())
        return QJsonObject();
    // The type may be left out, as this node's role already determines it. If given, it has to
    // agree: a regulator that is asked to add an "enterprise" answers 403.
    if (jsonStringValue(body, QStringLiteral("nodeType"), managed) != managed)
        return refuseJson(err, status, QStringLiteral("bad_supervision_node_type"), 403);
    const QString nodeId = firstJsonText(body, kNodeIdKeys);
    const QString address = firstJsonText(body, kAddressKeys);
    // The node id stands in for a missing name, so the name can be empty only when the id is empty
    // too.
    const QString name = firstJsonText(body, kNameKeys, nodeId);
    const QString corpId = firstJsonText(body, kCorpKeys);
    const bool enabled = jsonFlagValue(body, QStringLiteral("enabled"), true);
    if (nodeId.isEmpty() || name.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_supervision_node_request"), 400);
    const bool enterprise = managed == QLatin1String("enterprise");
    // Only enterprises are tied to a corporation, which must already exist. For parks the column
    // is stored as NULL.
    if (enterprise) {
        if (corpId.isEmpty())
            return refuseJson(err, status, QStringLiteral("missing_corp_id"), 400);
        if (!supervisionCorpExists(db, corpId, err, status))
            return QJsonObject();
    }

    // Before the transaction: a host name lookup can take seconds and must not hold the write lock.
    if (!checkChildPeerAddress(nodeId, address, err, status))
        return QJsonObject();

    // The peer step and the registration stand or fall together: a refused registration must not re-point the
    // peer row of a node that is already registered (and may be an enabled transfer peer).
    if (!beginImmediateTransaction(db, err, QStringLiteral("supervision_node_insert_failed"), 5)) {
        setStatus(status, 500);
        return QJsonObject();
    }
    const auto rollback = [this] { QSqlQuery(db).exec(QStringLiteral("ROLLBACK")); };
    // A node that already has a peer row can be registered without an address. A node without one
    // fails here with missing_node_address.
    if (!upsertChildPeer(nodeId, address, err, status)) {
        rollback();
        return QJsonObject();
    }
    const qint64 t = now();
    QSqlQuery q(db);
    if (!exec(q,
              QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, corp_id, "
                             "display_name, enabled, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, "
                             "?)"),
              {nodeId, managed, config.nodeId, enterprise ? textOrNull(corpId) : textOrNull(QString()), name,
               enabled ? 1 : 0, t, t})) {
        const QString text = q.lastError().text();
        rollback();
        // The database reports a duplicate only through its message text, so that text is searched
        // for the constraint name. A node already registered then gets 409, and other failures get
        // 500 with the message.
        if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return refuseJson(err, status, QStringLiteral("supervision_node_exists"), 409);
        return refuseJson(err, status, QStringLiteral("supervision_node_insert_failed:%1").arg(text), 500);
    }
    if (!db.commit()) {
        const QString text = db.lastError().text();
        rollback();
        return refuseJson(err, status, QStringLiteral("supervision_node_insert_failed:%1").arg(text), 500);
    }
    setStatus(status, 200);
    return nodeReply(nodeId, managed, corpId, name, enabled);
}

// Replaces the editable fields as a whole instead of patching them. A body without a name resets
// the name to the node id, and one without "enabled" stores 1, so a caller has to send back the
// values it wants to keep.
QJsonObject VyrnSupervisionService::nodeMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requirePermission(caller, kManage, err, status))
        return QJsonObject();
    const QString managed = managedNodeType(err, status);
    if (managed.isEmpty())
        return QJsonObject();
    const QString nodeId = firstJsonText(body, kNodeIdKeys);
    if (nodeId.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_supervision_node_request"), 400);
    const QString name = firstJsonText(body, kNameKeys, nodeId);
    const QString corpId = firstJsonText(body, kCorpKeys);
    const bool enabled = jsonFlagValue(body, QStringLiteral("enabled"), true);
    const QString address = firstJsonText(body, kAddressKeys);
    const bool enterprise = managed == QLatin1String("enterprise");
    if (enterprise) {
        if (corpId.isEmpty())
            return refuseJson(err, status, QStringLiteral("missing_corp_id"), 400);
        if (!supervisionCorpExists(db, corpId, err, status))
            return QJsonObject();
    }
    if (!checkChildPeerAddress(nodeId, address, err, status))
        return QJsonObject();
    // Without this guard, a change of name for a child that has no peer row would be refused for
    // its missing address.
    if (!address.isEmpty() && !upsertChildPeer(nodeId, address, err, status))
        return QJsonObject();
    // The type and parent in the WHERE clause limit the change to direct children of this node. A
    // node registered under another parent matches no row and is reported as not found.
    QSqlQuery q(db);
    if (!exec(q,
              QStringLiteral("UPDATE supervision_node SET display_name=?, corp_id=?, enabled=?, "
                             "updated_at=? WHERE node_id=? AND node_type=? AND parent_node_id=?"),
              {name, enterprise ? textOrNull(corpId) : textOrNull(QString()), enabled ? 1 : 0, now(), nodeId, managed,
               config.nodeId}))
        return refuseJson(err, status, QStringLiteral("supervision_node_update_failed:%1").arg(q.lastError().text()),
                          500);
    if (q.numRowsAffected() < 1)
        return refuseJson(err, status, QStringLiteral("supervision_node_not_found"), 404);
    setStatus(status, 200);
    return nodeReply(nodeId, managed, corpId, name, enabled);
}

// Removes only the registration and leaves the node_peer row in place, so the node can be added
// again later without giving its address. The answer is the same whether or not a row matched,
// which makes a repeated delete harmless to the caller.
QJsonObject VyrnSupervisionService::nodeDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requirePermission(caller, kManage, err, status))
        return QJsonObject();
    const QString managed = managedNodeType(err, status);
    if (managed.isEmpty())
        return QJsonObject();
    const QString nodeId = firstJsonText(body, kNodeIdKeys);
    if (nodeId.isEmpty())
        return refuseJson(err, status, QStringLiteral("bad_supervision_node_request"), 400);
    QSqlQuery q(db);
    if (!exec(q,
              QStringLiteral("DELETE FROM supervision_node WHERE node_id=? AND node_type=? AND "
                             "parent_node_id=?"),
              {nodeId, managed, config.nodeId}))
        return refuseJson(err, status, QStringLiteral("supervision_node_delete_failed:%1").arg(q.lastError().text()),
                          500);
    setStatus(status, 200);
    return QJsonObject{{QStringLiteral("nodeId"), nodeId}, {QStringLiteral("nodeType"), managed}};
}

// Lists this node's direct children one page at a time, optionally filtered by a keyword over node
// id, display name, corporation id and address. The count and the page share one FROM and WHERE
// text, so the total belongs to the same filter as the rows.
QJsonObject VyrnSupervisionService::nodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    if (!requirePermission(caller, kManage, err, status))
        return QJsonObject();
    const QString managed = managedNodeType(err, status);
    if (managed.isEmpty())
        return QJsonObject();
    int pageIdx = 0;
    int pageRow = 25;
    if (!supervisionPaging(body, &pageIdx, &pageRow, err)) {
        setStatus(status, 400);
        return QJsonObject();
    }
    QStringList where{QStringLiteral("s.node_type=?"), QStringLiteral("s.parent_node_id=?")};
    // Values are bound by position, so this list must follow the order of the conditions in where:
    // type, parent, then the keyword pattern.
    QVariantList binds{managed, config.nodeId};
    const QString kw = jsonStringValue(body, QStringLiteral("kw"), QString());
    if (!kw.isEmpty()) {
        where << QStringLiteral("({ilike(s.node_id, ?, '\\')} OR {ilike(s.display_name, ?, '\\')} OR "
                                "{ilike(COALESCE(s.corp_id, ''), ?, '\\')} OR "
                                "{ilike(COALESCE(p.api_base, ''), ?, '\\')})");
        const QString pattern = supervisionLikePattern(kw);
        // One copy for each of the four placeholders in the keyword condition. A column added
        // there needs another copy here.
        binds << pattern << pattern << pattern << pattern;
    }
    // The left join keeps children without a peer row in the list; COALESCE then turns their
    // missing address into empty text.
    const QString from = QStringLiteral("FROM supervision_node s LEFT JOIN node_peer p ON p.node_id=s.node_id WHERE ") +
                         where.join(QStringLiteral(" AND "));
    QSqlQuery c(db);
    if (!exec(c, QStringLiteral("SELECT COUNT(*) ") + from, binds) || !c.next())
        return refuseJson(err, status,
                          QStringLiteral("supervision_node_count_failed:%1").arg(c.lastError().text()), 500);
    const int total = c.value(0).toInt();
    QSqlQuery q(db);
    QVariantList pageBinds = binds;
    // Widened to qint64 before multiplying, because the largest page settings exceed int. Page 3
    // with 25 rows skips 75 rows. These two values go last, matching LIMIT and OFFSET at the end
    // of the statement.
    pageBinds << pageRow << qint64(pageRow) * pageIdx;
    // node_id in the sort order keeps the sequence fixed between requests, so moving from page to
    // page does not repeat or skip children while the data stays the same.
    if (!exec(q,
              QStringLiteral("SELECT s.node_id, s.node_type, COALESCE(s.corp_id, ''), s.display_name, "
                             "s.enabled, COALESCE(p.api_base, ''), COALESCE(s.parent_node_id, ''), "
                             "s.created_at, s.updated_at ") +
                  from + QStringLiteral(" ORDER BY s.node_type, s.node_id LIMIT ? OFFSET ?"),
              pageBinds))
        return refuseJson(err, status,
                          QStringLiteral("supervision_node_query_failed:%1").arg(q.lastError().text()), 500);
    QJsonArray rows;
    while (q.next()) {
        const QString id = q.value(0).toString();
        const QString base = q.value(5).toString();
        // The id and the address appear under two names each. All of these are keys that the other
        // node operations read, so a client can send a listed row back as the body of a change.
        rows.append(QJsonObject{{QStringLiteral("id"), id},
                                {QStringLiteral("nodeId"), id},
                                {QStringLiteral("nodeType"), q.value(1).toString()},
                                {QStringLiteral("corpId"), q.value(2).toString()},
                                {QStringLiteral("displayName"), q.value(3).toString()},
                                {QStringLiteral("enabled"), q.value(4).toLongLong() == 1},
                                {QStringLiteral("addr"), base},
                                {QStringLiteral("apiBase"), base},
                                {QStringLiteral("parentNodeId"), q.value(6).toString()},
                                {QStringLiteral("createdAt"), q.value(7).toLongLong()},
                                {QStringLiteral("updatedAt"), q.value(8).toLongLong()}});
    }
    QJsonObject reply = makePageInfo(total, pageIdx, pageRow, rows);
    reply.insert(QStringLiteral("role"), config.supervision.role);
    reply.insert(QStringLiteral("managedNodeType"), managed);
    setStatus(status, 200);
    return reply;
}

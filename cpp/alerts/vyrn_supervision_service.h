// The supervision hierarchy: a regulator registers park nodes, a park registers enterprise nodes, and each
// supervising node keeps a cache of its children's send-task logs that it pulls over the node channel.
// Owns `supervision_node`, `supervision_sync_status`, `supervision_log_cache` and `supervision_log_file_cache`;
// writes only node_id, the two bases, enabled (0 on insert) and the times of `node_peer`; reads `task`,
// `task_file` and `tenant_corp`. A value built per request or per job run on the caller's connection.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>

QT_BEGIN_NAMESPACE
class QSqlQuery;
QT_END_NAMESPACE

class VyrnSupervisionService
{
  public:
    VyrnSupervisionService(const VyrnConfig& config, QSqlDatabase db);

    // ---- registry ----------------------------------------------------------------------------------------------
    // "park" on a regulator, "enterprise" on a park; 403 "permission_denied" on an enterprise node and 403
    // "supervision_disabled" on any other role.
    QString managedNodeType(QString* err, int* status) const;
    // 403 "supervision_disabled" on role "none"; otherwise the permission check (200 granted, 403 refused).
    bool requirePermission(const AuthUser& caller, const QString& permissionKey, QString* err, int* status) const;
    // The connection settings of a usable peer: an enabled configuration entry, overridden by an enabled
    // `node_peer` row; a `node_peer` row that is not enabled refuses the node even when the configuration lists it.
    bool lookupPeer(const QString& nodeId, PeerNodeConfig* out) const;
    // Creates the child's peer row (disabled) or re-addresses an existing one; an empty address leaves a present
    // row alone and refuses a missing one with 400 "missing_node_address".
    bool upsertChildPeer(const QString& nodeId, const QString& address, QString* err, int* status);
    // The address rule of nodeAuth.allowedPrivatePeerAddresses for an address about to be written to the child's
    // peer row: true for an empty address or the one the row already has; otherwise the host must pass, else 400
    // "peer_node_address_forbidden" or "peer_node_address_unresolved". Host name lookups block.
    bool checkChildPeerAddress(const QString& nodeId, const QString& address, QString* err, int* status);

    QJsonObject nodeAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // ---- logs ----------------------------------------------------------------------------------------------------
    // This node's task log as supervision log rows; callerTenantId 0 for a parent's pull.
    QJsonObject queryLocalLogs(const QJsonObject& request, qint64 callerTenantId, QString* err, int* status);
    // The cached logs of the children, with the synchronisation summary (regulator and park nodes).
    QJsonObject queryCachedLogs(const QJsonObject& request, QString* err, int* status);
    QJsonObject logSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // A parent node's pull; callerNodeId is the peer node id the node authentication established.
    QJsonObject logPull(const QString& callerNodeId, const QJsonObject& body, QString* err, int* status);

    // ---- cache -----------------------------------------------------------------------------------------------------
    // Stores one pulled task row and replaces its file rows, all in one transaction.
    bool upsertLogCache(const QJsonObject& row, const QString& parkNodeId, const QString& parkName,
                        const QString& enterpriseNodeId, const QString& enterpriseName, const QString& corpId,
                        QString* err, int* status);

    // ---- synchronisation -----------------------------------------------------------------------------------------
    QJsonObject logSync(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // {"skipped": true, "reason": "supervision_sync_disabled"} while synchronisation is off.
    QJsonObject autoSync(const QJsonObject& request, QString* err, int* status);
    QJsonObject syncChildren(const QJsonObject& request, bool automatic, QString* err, int* status);
    // POSTs one page request to the peer's pull route over the node channel and waits at most 10 s for it.
    bool pullChildLogs(const PeerNodeConfig& peer, const QString& path, const QJsonObject& body, QJsonObject* data,
                       QString* err);
    bool recordSyncStatus(const QString& childNodeId, const QString& childNodeType, const QString& scopeCorpId,
                          bool success, qint64 rowCount, qint64 windowStart, qint64 windowEnd, const QString& errorText,
                          QString* err, int* status);
    QJsonObject syncStatusSummary(const QJsonObject& request, QString* err, int* status);

    // Tests: a fixed current time in Unix seconds (0 restores the clock), the pull's reply wait and the largest
    // reply body a pull reads (0 restores each).
    static void setClockForTesting(qint64 now);
    static void setPullTimeoutForTesting(int ms);
    static void setPullReplyLimitForTesting(qint64 bytes);

  private:
    struct CacheStatements;
    // The cache statements, prepared on first use and kept for the life of this service value.
    CacheStatements* cacheStatements(QString* err);
    qint64 now() const;
    // Children of this node for a pass or a summary: the WHERE text and its binds.
    QString childConditions(const QString& childType, const QJsonObject& request, QVariantList* binds) const;

    VyrnConfig config;
    QSqlDatabase db;
    std::shared_ptr<CacheStatements> cache;
};

// True when a tenant with that corp id exists (any status); 400 "supervision_corp_not_found" when none does, 500
// when the lookup fails.
bool supervisionCorpExists(QSqlDatabase db, const QString& corpId, QString* err, int* status);
// The first key that gives non-empty text: a string trimmed, a number as its integer part; else the default.
QString firstJsonText(const QJsonObject& obj, const QStringList& keys, const QString& def = QString());
// The first key that gives an integer: a number with its fraction dropped, or a string holding a whole base-10
// integer; else the default.
qint64 firstJsonInteger(const QJsonObject& obj, const QStringList& keys, qint64 def);
// "%" + keyword with "\", "%" and "_" escaped by "\" + "%", for LIKE ... ESCAPE '\'.
QString supervisionLikePattern(const QString& keyword);
// "user@node" when both are non-empty, else the user.
QString joinUserAtNode(const QString& user, const QString& node);
// Who received a task of that destination type: the node for users ("localSystem" without one), "email",
// "objectStorage", "netdisk", else the type itself.
QString supervisionReceiverParty(const QString& dstType, const QString& dstNode);
QString supervisionCompactJson(const QJsonObject& obj);
// Local date-times ("yyyy-MM-dd HH:mm[:ss]", with "T" too) or ISO 8601 to Unix seconds; 0 when unreadable.
qint64 parseSupervisionTime(const QString& text);
// The supervision paging rule: pageIdx >= 0 (default 0), pageRow 1..500 (default 25), strings count as missing,
// "bad_page_row" wins over "bad_page_idx".
bool supervisionPaging(const QJsonObject& request, int* pageIdx, int* pageRow, QString* err);
// One log row of this node's task table (current row of the local row query) with its file rows.
QJsonObject buildLocalLogRow(const QSqlQuery& row, const QJsonArray& files);
QJsonArray supervisionCachedFileList(QSqlDatabase db, qint64 taskCacheId, QString* err, int* status);

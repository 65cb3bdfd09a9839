// The organisation directory of a tenant: the department tree (`org_department`), the users' organisation profiles
// (`user_org_profile`), department leaders and the directory file format. This file holds the service object, the
// scope resolvers of directory reads and changes, and the shared read-only lookups (tenant of a corp, paging,
// department id, level, path, subtree depth, leaderships). Leader changes, which also pause approval requests, are
// in vyrn_department_leaders.cpp. The LIKE pattern helper is likeContainsPattern of audit/vyrn_audit.h.
#pragma once

#include "core/vyrn_config.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

struct AuthUser;

// The deepest level a department may have.
constexpr int kMaxDepartmentLevel = 7;

// What one leader change did, filled by VyrnOrgService::setDepartmentLeaders.
struct DepartmentLeaderChange {
    QJsonArray responsibleDepartments;  // the user's leaderships afterwards
    QStringList addedDepartmentIds;     // ascending
    QStringList removedDepartmentIds;   // ascending
    int pausedRequestCount = 0;         // distinct approval requests paused
};

class VyrnOrgService {
public:
    VyrnOrgService(const VyrnConfig& config, QSqlDatabase db);

    // Scope of a directory read. Writes *corpId once the corp is settled and *tenantId only on success; without a
    // tenant output the tenant lookup is skipped. "permission_denied" (403), "missing_corp_id" (400),
    // "tenant_not_found" (404), "tenant_lookup_failed:%1" (500).
    bool resolveDirectoryScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                               QString* err, int* status) const;
    // `user:manage` (every refusal 403), then the scope of a directory change, with the codes above.
    bool resolveManageScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                            QString* err, int* status) const;

    // The departments in force that the user leads, ordered by sort order, name, code and id; each with
    // departmentId, deptCode, name, parentDeptCode, departmentPath and leaderRevision (a decimal string).
    // "department_leader_query_failed:%1" and an empty array on failure.
    static QJsonArray departmentLeaderships(QSqlDatabase db, qint64 tenantId, qint64 userId, QString* err);
    // The same, with each department's path from pathOf (a per-request cache, say).
    static QJsonArray departmentLeaderships(QSqlDatabase db, qint64 tenantId, qint64 userId,
                                            const std::function<QString(const QString& deptCode)>& pathOf,
                                            QString* err);

    // The sixteen columns of the directory file.
    QJsonObject directoryTemplate(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;

    // Replaces the set of departments one user leads, inside the caller's write transaction (nothing here opens,
    // commits or rolls back; on false the caller rolls back). Every effective change pauses the approval requests
    // that resolved a leader through a changed department and writes one audit event on `db`, which carries the
    // reason when one is given. Leading a department makes an approver, so with a grantor (the caller of a
    // request) an effective change is refused with "approver_power_not_held" (403) unless the grantor may grant
    // approver power (VyrnPermissionService::requireApproverPower); without one (a system clean-up) it is not asked.
    bool setDepartmentLeaders(QSqlDatabase db, const QString& corpId, qint64 tenantId, qint64 userId,
                              const QStringList& departmentIds, const QHash<QString, qint64>& expectedRevisions,
                              bool requireRevisions, qint64 actorUserId, const QString& actorUsername,
                              DepartmentLeaderChange* change, QString* err, int* status,
                              const QString& reason = QString(), const AuthUser* grantor = nullptr) const;
    // Pauses the pending or paused requests whose pending or waiting nodes resolved a leader through one of the
    // changed departments, then writes the change's audit event. Nothing happens for an empty list.
    bool pauseApprovalsAfterLeaderChange(QSqlDatabase db, const QString& corpId, qint64 tenantId,
                                         const QStringList& changedDepartmentIds, qint64 actorUserId,
                                         const QString& actorUsername, qint64 now, int* pausedCount, QString* err,
                                         int* status, const QString& reason = QString()) const;
    // The leader route: {userId, departmentIds, leaderRevisionByDepartment} in one write transaction.
    QJsonObject departmentLeadersUpdate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                        int* status) const;

    // Creates, renames, moves or retires one department (vyrn_department_mutate.cpp). The tree checks run inside
    // the write transaction, so two concurrent changes cannot both pass the single-top or cycle rules.
    QJsonObject departmentMutate(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;

    // Directory reads (vyrn_directory_reads.cpp): the department tree (not paged), the contact search over active
    // users and the administrators' export (page 0 of 500 of the contact search).
    QJsonObject departmentTree(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    QJsonObject directoryUserSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    QJsonObject directoryExport(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;

    // The directory of one corp as a peer node sees it (vyrn_remote_directory.cpp): active users with their
    // recipient keys at this node and the whole department list. The body's tenantId is never read.
    QJsonObject remoteDirectorySearch(const QString& requestingNodeId, const QJsonObject& body, QString* err,
                                      int* status) const;
    // The node route's operation: the peer node id comes from the node authentication.
    QJsonObject remoteDirectoryUserSrh(const QString& requestingNodeId, const QJsonObject& body, QString* err,
                                       int* status) const;
    // The target-node search of the administration when the target is this node: no node authentication, this
    // node as the requesting node, and the caller's resolved corp (and tenant) written over the body's.
    QJsonObject localNodeDirectorySearch(const QString& corpId, qint64 tenantId, const QJsonObject& body,
                                         QString* err, int* status) const;

private:
    VyrnConfig config;
    QSqlDatabase db;
};

// The active tenant of a corp id; 0 with "missing_corp_id", "tenant_lookup_failed:%1" or "tenant_not_found".
qint64 resolveOrgTenantId(QSqlDatabase db, const QString& corpId, QString* err);
// pageIdx from 0 (absent or unreadable: 0); negative: "bad_page_idx" and 0.
int readOrgPageIdx(const QJsonObject& body, QString* err);
// pageRow in 1..500 (absent or unreadable: 25); outside: "bad_page_row" and 0.
int readOrgPageRow(const QJsonObject& body, QString* err);
// "dept_" + the trimmed code with every character outside [A-Za-z0-9_-] replaced by "_" ("root" when empty).
QString departmentIdForCode(const QString& deptCode);
// 1 for a top department in force, its parent's level + 1 below; 0 under a broken or not-in-force chain, with
// "department_depth_lookup_failed:%1" or "department_cycle:<code>" in *err where those apply.
int departmentLevel(QSqlDatabase db, qint64 tenantId, const QString& deptCode, bool* found = nullptr,
                    QString* err = nullptr);
// Names from the top down, joined with "/"; stops quietly at a broken chain or a repeated code.
QString departmentPath(QSqlDatabase db, qint64 tenantId, const QString& deptCode);
// The level of the deepest department in force below deptCode, `depth` being deptCode's own level. A subtree
// that already passes the deepest allowed level is not walked further (the answer is then above 7). 0 with
// "department_descendant_lookup_failed:%1", or with "department_cycle:<code>" when a code repeats on the way
// down. `err` is required.
int departmentSubtreeDepth(QSqlDatabase db, qint64 tenantId, const QString& deptCode, int depth, QString* err);

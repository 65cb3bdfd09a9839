// The administration service: tenants, tenant-node bindings, peer nodes, users, the node's TLS identities and the
// task-side administration, one operation per route. Built on the stack for one call from a configuration copy and
// the caller's connection; it never opens, closes or keeps a connection. This header also holds the helpers every
// operation shares to decide which tenant a call acts on, whether the caller may act, and how a body is read.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class VyrnAdminService {
public:
    VyrnAdminService(const VyrnConfig& config, const QSqlDatabase& db);

    // Every operation below: the result object on success with *err left empty; on failure an error code in *err,
    // the HTTP status in *status and an empty object. Either output may be null.

    // The corp a call acts on: a platform administrator must name one in the body's "corpId" (a JSON string, taken
    // as it stands); anybody else acts on its own corp, and on a single-tenant node only on the configured one.
    bool resolveCorpId(const AuthUser& caller, const QJsonObject& body, QString* corpId, QString* err, int* status);
    // resolveCorpId, then the caller must be a platform or tenant administrator.
    bool requireCorpAdmin(const AuthUser& caller, const QJsonObject& body, QString* corpId, QString* err, int* status);
    // requireCorpAdmin for the tenant-wide task lists: the caller must also act in a tenant, and the body's page
    // arguments must be valid; they are read into the two outputs.
    bool requireTenantAdminPage(const AuthUser& caller, const QJsonObject& body, int* pageIdx, int* pageRow,
                                QString* err, int* status);
    // Only the platform administrator of a multi-tenant node.
    bool requirePlatformAdmin(const AuthUser& caller, QString* err, int* status);
    // Who manages the node's TLS identities: the platform administrator of a multi-tenant node, otherwise the
    // tenant administrator of the configured corp.
    bool requireNodeSecurityAdmin(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // Tenants (platform administrator only).
    QJsonObject tenantAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject tenantMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject tenantDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject tenantSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // Which peer nodes a tenant sees and under which alias.
    QJsonObject tenantNodeMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject tenantNodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // Peer nodes and the node directory of a target node.
    QJsonObject nodeAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeRetirePreviousCertificate(const AuthUser& caller, const QJsonObject& body, QString* err,
                                              int* status);
    QJsonObject nodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject destinationNodeSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject targetNodeDirectoryUserSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // The node's mutual-TLS identity and its rotation, and the web TLS identity.
    QJsonObject nodeMtlsRead(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeMtlsIdentityPrepare(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeMtlsIdentityActivate(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeMtlsIdentityFinalize(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeMtlsIdentityCancel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject nodeMtlsIdentityRollback(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject webTlsRead(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject webTlsImport(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject webTlsEnable(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // User administration. The target of update and delete is always a user name (bodyRecordId), never an id.
    QJsonObject userAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject userDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject userMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject userSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // resolveCorpId, then "user:manage": the permission service's error text, else "permission_denied" (403).
    bool requireUserManageForCorp(const AuthUser& caller, const QJsonObject& body, QString* corpId, QString* err,
                                  int* status);
    // The user row of one account (app_user.id) with its profile, leaderships, whitelist and storage status;
    // "user_row_failed:%1" or the failing part's code, 500.
    QJsonObject userRow(qint64 userId, QString* err, int* status);
    // Inserts the account, its built-in roles, its profile and its led departments inside the caller's write
    // transaction; on false the caller rolls back.
    bool insertUser(QSqlDatabase db, const AuthUser& caller, const QString& corpId, qint64 tenantId,
                    const QJsonObject& body, qint64* newUserId, QString* err, int* status);
    // Records, inside the caller's write transaction, what an update by somebody else did to the account that
    // lets it be steered (org/vyrn_account_provenance.h): a password reset, a new mobile, and an approver
    // switched on again.
    bool recordProvenance(const AuthUser& caller, const QString& corpId, qint64 tenantId, qint64 userId,
                          bool passwordReset, bool mobileChanged, bool enabled, QString* err, int* status);
    // Makes the user lead exactly the body's "responsibleDepartmentIds" under the leader revisions the body sends;
    // nothing when the member is absent. Caller's transaction.
    bool applyResponsibleDepartments(QSqlDatabase db, const AuthUser& caller, const QString& corpId, qint64 tenantId,
                                     qint64 userId, const QJsonObject& body, QString* err, int* status);

    // Task-side administration. Hides one task from the caller's outbound ("send") or inbound ("recv") list; the
    // task itself is not changed. Any other side is refused once the task is found.
    QJsonObject taskDelete(const AuthUser& caller, const QJsonObject& body, const QString& side, QString* err,
                           int* status);
    // A node-transfer request is not hidden per user: after the lookup it answers "task_list_side_unsupported".
    QJsonObject xferDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Every file of every send task of the tenant administrator's own tenant, newest first.
    QJsonObject fileSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // The tenant's send tasks with their files and full-chain ledger, newest first.
    QJsonObject logSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // The tenant's node-transfer requests (stage "X") with their files, retry state and transfer worker state.
    QJsonObject xferSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // The files of one task as both searches show them, in task_file.id order; "task_file_query_failed:%1" (500).
    QJsonArray searchTaskFiles(qint64 taskPk, QString* err, int* status);

  private:
    VyrnConfig config_;
    QSqlDatabase db_;
};

// "pageIdx" as a JSON integer, 0 when absent or not a whole number (numeric strings included); a negative value
// writes "bad_page_idx" and answers 0. Sets no status: the caller answers 400 when *err is set.
int adminPageIdx(const QJsonObject& body, QString* err);
// "pageRow" read the same way with default 25; outside 1..500 writes "bad_page_row" and answers 0.
int adminPageRow(const QJsonObject& body, QString* err);

// The live tenant (status 0) of a corp id: "corp_not_found" (404) or "tenant_lookup_failed:%1" (500), 0.
qint64 tenantIdForCorp(const QSqlDatabase& db, const QString& corpId, QString* err, int* status);
// A platform administrator's tenant is the live tenant of corpId; anybody else's is its own. Below 1, and with no
// lookup code written, "missing_tenant_id" (403).
bool resolveTenantId(const QSqlDatabase& db, const VyrnConfig& config, const AuthUser& caller, const QString& corpId,
                     qint64* tenantId, QString* err, int* status);

// A number cut toward zero, or a trimmed base-10 string; -1 for anything else (absent, null, bool, unparsable).
qint64 jsonInt64OrMinusOne(const QJsonObject& body, const QString& key);
// Tests: runs between the account read of a user update and the re-read inside its transaction (null: nothing).
void setUserUpdateReadGapForTests(std::function<void()> hook);

// The key of the record an operation acts on: "id", else "username", else "userId" (trimmed strings, numbers as
// whole decimals); empty when none gives one.
QString bodyRecordId(const QJsonObject& body);

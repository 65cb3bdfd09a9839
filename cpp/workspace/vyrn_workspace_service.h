// Project workspaces ("groups" in the API): the call scope, the workspace id of a request, the view and manage
// rules, paging, the people and approval views, the detail object, close, searches, rename and the seeding of the
// "group.create" approval policy. A value service built on the stack for one request on that request's connection.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <functional>
#include <memory>

class VyrnStorageControlService;

// The statements of one request, each prepared on first use and re-bound afterwards, so that a page of workspace
// details prepares every statement once instead of once per workspace and per member.
class WorkspaceStatements
{
  public:
    explicit WorkspaceStatements(const QSqlDatabase& db);
    // The prepared statement for `sql` (a literal kept by the caller), or nullptr with the database's text in err.
    QSqlQuery* get(const char* sql, QString* err);

  private:
    QSqlDatabase db;
    QHash<const char*, std::shared_ptr<QSqlQuery>> statements;
};

// "%1 (%2)" of name and user name (ASCII blank and parentheses); one of them when the other is empty or equal; the
// id in decimal when both are empty; "" when the id is not positive either.
QString personDisplayText(qint64 userId, const QString& username, const QString& name);

QString readGroupId(const QJsonObject& body);
int parsePageIdx(const QJsonObject& body, QString* err);
int parsePageRow(const QJsonObject& body, QString* err);

bool beginWorkspaceTransaction(QSqlDatabase db, const QString& code, QString* err, int* status);
bool commitWorkspaceTransaction(QSqlDatabase db, const QString& code, QString* err, int* status);
void rollbackWorkspaceTransaction(QSqlDatabase db);

// People as the workspace API shows them.
QJsonObject organizationInfoObject(const QString& department, const QString& title, const QString& mode);
QJsonObject organizationInfoFromSnapshot(const QJsonObject& snapshot, const QString& infoKey,
                                         const QString& departmentKey, const QString& titleKey);
QJsonObject personFromPayload(const QJsonObject& payload, const QString& prefix, qint64 fallbackUserId);
QJsonObject currentPersonSnapshot(QSqlDatabase db, qint64 tenantId, qint64 userId, QString* err, int* status);
QJsonObject currentPersonSnapshot(WorkspaceStatements& statements, qint64 tenantId, qint64 userId, QString* err,
                                  int* status);
QJsonObject memberFromSnapshot(const QJsonObject& snapshot, qint64 fallbackUserId, const QString& memberRole,
                               const QString& memberStatus);

// The latest group approval request of a workspace with its steps; {} when there is none.
QJsonObject workspaceApprovalState(QSqlDatabase db, qint64 tenantId, const QString& workspaceId,
                                   const QString& workspaceStatus, QString* err, int* status);
QJsonObject workspaceApprovalState(WorkspaceStatements& statements, qint64 tenantId, const QString& workspaceId,
                                   const QString& workspaceStatus, QString* err, int* status);

// The normalised names (lower case, no "_") that a requester's own payload fields may not set, because the server
// computes them. Built once, then only read.
const QSet<QString>& reservedWorkspacePayloadKeys();
// Sets payload[key] = value unless the key, lower-cased and without underscores, is reserved.
void putPayloadFieldUnlessReserved(QJsonObject* payload, const QString& key, const QJsonValue& value);
// Adds the requester's note, attachments, collaboration and own payload fields to the core fields in *payload; the
// materials payload is that result plus the named storage reservation id. Either output may be null.
void applyWorkspacePayloadExtension(const QJsonObject& body, QJsonObject* payload, QJsonObject* materials);

// "CR" and a random UUID as 32 upper-case hexadecimal digits.
QString newContentReferenceId();

// Releases the attachment storage reservation of an approval operation that did not commit. Never throws.
struct ApprovalStorageReservationGuard {
    ApprovalStorageReservationGuard(VyrnStorageControlService* storage, const QString& reservationId);
    ~ApprovalStorageReservationGuard();
    ApprovalStorageReservationGuard(const ApprovalStorageReservationGuard&) = delete;
    ApprovalStorageReservationGuard& operator=(const ApprovalStorageReservationGuard&) = delete;

    VyrnStorageControlService* storage = nullptr;
    QString reservationId;
    bool committed = false;
};

// What one workspace operation hands to the approval sequence: the approval, the reservation, the transaction codes
// and the operation's own writes, which run right after the begin and may complete the two payloads.
struct WorkspaceApprovalRun {
    QString approvalType;
    QString targetId;
    QString reservationKey;
    QJsonObject reservationInput;
    QString beginCode;
    QString commitCode;
    QJsonValue collaboration = QJsonValue(QJsonValue::Undefined);
    QJsonObject payload;
    QJsonObject materials;
    std::function<bool(QJsonObject* payload, QJsonObject* materials, QString* err, int* status)> writes;
};

// Observation points for tests and benchmarks, process-wide: "share.checked" after the share's permission checks
// (before its transaction), "sequence.begun" and "sequence.ended" around the approval sequence's write lock.
using WorkspaceObserver = std::function<void(const char* point)>;
void setWorkspaceObserverForTesting(WorkspaceObserver observer);

class VyrnWorkspaceService
{
  public:
    VyrnWorkspaceService(const VyrnConfig& config, QSqlDatabase db);

    bool resolveScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId, QString* err,
                      int* status) const;
    // The request's scope and the workspace it names. A request that names no workspace is refused with 400
    // "missing_workspace_id" rather than answered as done.
    bool resolveWorkspaceTarget(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                                QString* workspaceId, QString* err, int* status) const;
    bool checkWorkspaceManage(const AuthUser& caller, qint64 tenantId, const QString& workspaceId, QString* err,
                              int* status);
    bool canViewWorkspace(const AuthUser& caller, qint64 tenantId, const QString& workspaceId, QString* err,
                          int* status);
    QJsonObject buildWorkspaceDetail(const AuthUser& caller, const QString& corpId, qint64 tenantId,
                                     const QString& workspaceId, QString* err, int* status);

    QJsonObject workspaceSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceDetail(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceClose(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceTransferSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    bool ensureGroupCreateApprovalPolicy(const QString& corpId, qint64 tenantId, QString* err, int* status);

    // The active user of the tenant that "userId", else "username", else "memberUsername" names (decimal text is an
    // id); 0 with "missing_user_id" (400), "user_not_found" (404) or "user_lookup_failed:%1" (500).
    qint64 lookupRequestedUserId(qint64 tenantId, const QJsonObject& body, QString* err, int* status);
    // An active user of the tenant (by id or name) with an active "auditor" role; else "approval_invalid_approver"
    // (400) or "approval_approver_lookup_failed:%1" (500).
    bool validateApprover(qint64 tenantId, const QString& approver, QString* err, int* status);
    // The validated approver names of a request, in order: "approverUsernames", else the single "approverUsername"
    // or "approver".
    bool approverList(qint64 tenantId, const QJsonObject& body, QJsonArray* out, QString* err, int* status);
    // Reservation, the write begin, the operation's writes, the submission, the materials and the COMMIT; nothing
    // stays behind on failure. *submitted is the submission's reply.
    bool runApprovalSequence(const AuthUser& caller, const QString& corpId, WorkspaceApprovalRun& run,
                             QJsonObject* submitted, QString* err, int* status);

    QJsonObject workspaceApply(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceMemberAdd(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceMemberDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceShare(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject workspaceResourceDel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

  private:
    VyrnConfig config;
    QSqlDatabase db;
    std::shared_ptr<WorkspaceStatements> statements;
};

// The approval service: one value of a configuration copy and a database handle copy, built on the stack for one
// request, one call from another service or one worker tick; every operation runs on that handle, in the caller's
// thread and inside whatever transaction the caller holds on it, except the send-task submission, which owns its
// write transaction (test seams replace it and the material calls of the send-task flow).
#pragma once

#include "approval/vyrn_approval_json.h"
#include "approval/vyrn_approval_materials.h"
#include "approval/vyrn_approval_people.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "approval/vyrn_approval_workflow.h"
#include "core/vyrn_config.h"
#include "security/vyrn_antivirus.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;
struct ApprovalDetailCache;
struct ApprovalActionRun;

class VyrnApprovalService {
public:
    VyrnApprovalService(const VyrnConfig& config, const QSqlDatabase& db);

    // approvalLevelsForKey(key): the levels a scenario needs when no policy gives any.
    static int requiredApprovalLevels(const QString& key);

    // The tenant scope of an approval route from the caller and the body's corpId; outputs may be null.
    // "public_actor_forbidden" (403), "missing_tenant_id" (403), "missing_corp_id" (400), "forbidden" (403).
    bool resolveApprovalScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                              QString* err, int* status) const;
    // The caller administers that tenant: the scope codes above, "permission_denied" (403) for a role other than
    // "admin", "missing_tenant_id" (403) when the scope's tenant is another.
    bool requireApprovalAdmin(const AuthUser& caller, const QString& corpId, qint64 tenantId, QString* err,
                              int* status) const;

    // The concrete approvers of the first three policy levels for one requester; `out` is assigned only on
    // success. Lenient mode (the requirement preview) turns a missing department leader or level title into a
    // "missing" entry instead of a failure.
    bool resolveApproverActors(const QSqlDatabase& db, qint64 tenantId, qint64 requesterUserId,
                               const QJsonArray& levels, const QJsonObject& payload, QJsonArray* out, QString* err,
                               int* status, bool lenient) const;

    // The workflow that governs a request of `approvalType` with `payload` for the requester `userId`: the
    // tenant's scenario row, inherited or default rows, the system default, the legacy policy, else the built-in
    // levels, plus the mandatory system levels, resolved into approvers (leniently for the preview). Only reads;
    // `out` is assigned only on success. "approval_workflow_policy_query_failed:<text>",
    // "approval_policy_query_failed:<text>" (500) and the approver resolution's codes.
    bool resolveApprovalPolicy(const QSqlDatabase& db, const QString& corpId, qint64 tenantId, qint64 userId,
                               const QString& approvalType, const QJsonObject& payload, ResolvedApprovalPolicy* out,
                               QString* err, int* status, bool lenient) const;

    // The payload's "collaboration" read into countersign participants (one per distinct department leader, with
    // the departments each leads) and carbon-copy users, appended to the two arrays. Only reads.
    // "bad_approval_collaboration", "bad_countersign_departments", "bad_approval_cc_users" (400),
    // "approval_department_leader_missing:<id or name>" (409), "approval_department_lookup_failed:<text>" (500),
    // "approval_actor_not_auditor" (400) and the people lookups' codes.
    bool validateCollaboration(const QSqlDatabase& db, qint64 tenantId, const QJsonObject& payload,
                               QJsonArray* countersign, QJsonArray* ccUsers, QString* err, int* status) const;

    // Nodes, steps, department rows and carbon-copy rows of a request just inserted, from its resolved levels and
    // its payload's collaboration, on the service's connection inside the caller's transaction (nothing is begun,
    // committed or rolled back here; the caller rolls back on failure).
    bool instantiateWorkflow(qint64 tenantId, const QString& requestId, const QJsonArray& levels, QString* err,
                             int* status);

    // Whether the caller is the actor of a step (actorUserId 0 when the column is NULL). The only rule by which a
    // caller may act on a step.
    bool callerMatchesStepActor(const AuthUser& caller, const QString& actorType, const QString& actorRef,
                                qint64 actorUserId) const;

    // Appends one approval_event row on the service's connection, inside the caller's transaction. An actor
    // above 0 is snapshotted in the request's tenant; 0 or less writes no actor.
    bool insertApprovalEvent(const QString& requestId, const QString& eventType, qint64 actorUserId,
                             const QString& comment, QString* err, int* status);

    // The approval routes.
    QJsonObject approvalSubmit(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalApprove(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalReject(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalCancel(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalMaterialStoragePreflight(const AuthUser& caller, const QJsonObject& body, QString* err,
                                                 int* status);
    QJsonObject approvalPolicyPreview(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalPolicy(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalPolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalDetail(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject approvalRouteAction(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // The tenant administrator hands the pending step of an approver who cannot decide it (its account disabled
    // or deleted, or held apart from the requester by the four-eyes rule) to another approver: the action
    // "reassign" of the engine (vyrn_approval_dynamic.cpp).
    QJsonObject approvalReassign(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // For the tenant administrator: every pair of a user and an approver (an account holding approver power now)
    // that it created, made an approver, or whose password or second factor it reset within the configured days,
    // newest first (vyrn_approval_provenance.cpp).
    // While such a change is that recent, the account does not approve that user's requests.
    QJsonObject approvalProvenancePairs(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // The one view of a request for the caller: request, requester, steps, nodes, carbon copies, payload view,
    // materials, files, outbound policies, dynamic actions, events and the caller's actions. The request row comes
    // before visibility (another tenant's request is "not_found", 404) and visibility ("permission_denied", 403)
    // before any payload, material or node work. Only reads, without a transaction of its own. `rawPayload` keeps
    // secret payload members; replies to clients never set it. `cache` (may be null) keeps role labels, actor
    // matches and candidate lists between the details of one reply.
    QJsonObject approvalDetailJson(const AuthUser& caller, qint64 tenantId, const QString& corpId,
                                   const QString& requestId, QString* err, int* status, bool rawPayload,
                                   ApprovalDetailCache* cache = nullptr);
    // The members of a request's detail that its decision acts on ("requestId", "corpId", "tenantId",
    // "approvalType", "targetType", "targetId", "status" and the unmasked "payload"), equal to the same members of
    // the raw detail, without the people, steps and materials the full detail reads. Same request codes as the
    // detail; no visibility check (the action engine has checked the caller).
    QJsonObject approvalDecisionView(qint64 tenantId, const QString& corpId, const QString& requestId, QString* err,
                                     int* status);

    // What a final decision does to the request's target, given its decision view with "status" set to the
    // decision; on the service's connection, inside the caller's transaction. A failure leaves its writes to the
    // caller's rollback and answers the owner's code: lifecycle conflicts 409, other lifecycle failures 500, the
    // outbound-policy service's own status; "missing_workspace_target", "missing_extract_target",
    // "missing_send_target" (400), "send_task_not_found", "workspace_not_found", "member_user_not_found" (404),
    // "workspace_closed", "workspace_not_active" (409), "account_user_approval_retired" (410).
    bool applyApprovedEffect(const QJsonObject& detail, QString* err, int* status);
    bool applyRejectedEffect(const QJsonObject& detail, QString* err, int* status);
    bool applyCanceledEffect(const QJsonObject& detail, QString* err, int* status);

    // Records the caller's decision on the caller's pending step of the run: the status, the decider and its
    // snapshot, the run's time and comment, the participant version raised by one. "approval_workflow_stale" (409)
    // when the step is no longer pending, "approval_step_update_failed:%1" (500).
    bool updateApprovalStep(const ApprovalActionRun& run, const QString& stepStatus, QString* err, int* status);

    // The task or library files a request concerns, from its payload only.
    QJsonArray approvalOriginalFiles(qint64 tenantId, const QString& approvalType, const QString& targetId,
                                     const QJsonObject& payload) const;
    // The outbound-policy rows a request concerns: {} or {"rows", "policyId"}; a failed query reads as no rows.
    QJsonObject approvalOutboundPolicyRows(qint64 tenantId, const QString& approvalType, const QString& targetId,
                                           const QJsonObject& payload) const;

    // Storage for the attachments of a submission, checked or taken before the caller opens its transaction
    // (taking one runs the reservation service's own transaction). *reservationId is cleared first; a body with
    // nothing to reserve succeeds with an empty id. A reservation the body names (approvalStorageReservationId when
    // that is a string, else storageReservationId) must cover the estimate under the attachment digest; otherwise
    // one is taken for the target under "%operationKey:%contentDigest" for 3600 s. Refusals: 507 with the storage
    // code ("storage_metadata_unavailable" without target type, target id or operation key).
    bool ensureApprovalAttachmentReservation(const AuthUser& caller, const QString& targetType, const QString& targetId,
                                             const QString& operationKey, const QJsonObject& body,
                                             QString* reservationId, QString* err, int* status);
    // Whether a send task's payload may be submitted with its collaboration members: its policy resolves and its
    // collaboration lists are valid; members given for a scenario outside the workflow scenarios are
    // 400 "approval_collaboration_not_supported".
    bool validateTaskSendCollaboration(const QString& corpId, qint64 tenantId, qint64 userId,
                                       const QJsonObject& payload, QString* err, int* status);
    // Runs clamd over the body's attachments before the caller opens its write transaction, writing nothing; the
    // commit below then records these verdicts instead of scanning while it holds the write lock. An attachment
    // the commit's checks will refuse, or whose bytes change, is simply not found there.
    void scanApprovalAttachmentsAhead(const AuthUser& caller, const QJsonObject& body);
    // Stores the note and the attachments of a body for one target inside the caller's open write transaction
    // (opens none; on false the caller rolls back): checks every attachment, checks the storage reservation,
    // scans, replaces the target's earlier materials of the same request id, reserves the caller's account quota
    // and writes the rows, then consumes the storage reservation. Scan outcomes go to *deferredScans (may be
    // null), refused ones too, so that they can be recorded again after a rollback.
    bool commitApprovalMaterials(const AuthUser& caller, const QString& approvalType, const QString& targetType,
                                 const QString& targetId, const QString& requestId, const QJsonObject& body,
                                 const QString& storageReservationId, QString* err, int* status,
                                 QList<DeferredApprovalMaterialScan>* deferredScans);
    // The rows of one draft: the material row and, for an attachment, its content object, artifact and reference.
    bool storeApprovalAttachmentContent(const ApprovalMaterialStoreContext& context,
                                        const ApprovalAttachmentDraft& draft);
    // The materials of one request, notes first, then attachments, each by row id; content is never listed. Without
    // a note row the payload's note is listed first. "approval_material_query_failed:%1" (500) and an empty array.
    QJsonArray approvalMaterialsJson(qint64 tenantId, const QString& requestId, const QJsonObject& payload,
                                     QString* err, int* status);
    // The lasting retention of a finally decided request's attachments ("approved", "rejected" or "canceled") on
    // the caller's connection, inside its transaction; notes are never touched and a legal hold is never cleared.
    bool applyMaterialRetention(const QSqlDatabase& connection, const QString& corpId, qint64 tenantId,
                                const QString& requestId, const QString& decision, qint64 decidedAt, QString* err,
                                int* status);
    // The approval of a send task whose files are all in, in a write transaction of its own (the caller must hold
    // none on the connection). A task linked to a pending request with open steps keeps it (its waiting window,
    // quota and new materials refreshed); one linked to a pending request without open steps has that request's
    // workflow rebuilt; otherwise a new request is opened, or, when the policy names no approver and no countersign
    // department was asked for, recorded approved and the task started. On success *requestId (may be null) is the
    // request's id; on failure it is left as it was. Refusals before anything is written:
    // "send_task_not_found" (404), "send_task_approval_not_required", "state_conflict",
    // "send_task_files_not_finalized", "send_task_file_hash_missing" (409); a task cancelled or linked meanwhile
    // "approval_task_link_missing" (409); quota refusals 507/409; the codes of the lookups, resolution and workflow
    // with their statuses; database failures "<step>_failed:<text>" (500).
    bool submitTaskSendApproval(qint64 taskPk, QString* requestId, QString* err, int* status);

    struct Hooks {
        std::function<bool(const QJsonObject& input, QString* reservationId, QString* err, int* status)>
            ensureAttachmentReservation;
        std::function<bool(const QJsonObject& materialPayload, const QString& storageReservationId, QString* err,
                           int* status, QList<DeferredApprovalMaterialScan>* deferredScans)>
            commitMaterials;
        std::function<bool(const QList<DeferredApprovalMaterialScan>& scans, QString* err, int* status)>
            persistDeferredScans;
        // Answers the storage preflight and the action routes (operation name as in the route table, e.g.
        // "approvalApprove"), so route tests can see what reaches them.
        std::function<QJsonObject(const QString& operation, const QJsonObject& body, QString* err, int* status)>
            routeOperation;
        std::function<bool(qint64 taskPk, QString* requestId, QString* err, int* status)> submitTaskSendApproval;
        // Called by the send-task submission after its checks, just before its write transaction begins.
        std::function<void(qint64 taskPk)> beforeTaskSendTransaction;
    };
    // Tests, process-wide: each non-empty hook answers its call; a default Hooks value restores the defaults.
    static void setHooksForTesting(const Hooks& hooks);
    static Hooks hooksForTesting();

    const VyrnConfig& configuration() const
    {
        return config;
    }
    QSqlDatabase database() const
    {
        return db;
    }

private:
  // The task is linked to a pending request: refresh (open steps) or rebuild its workflow (none), one transaction.
  bool resumeTaskSendApproval(qint64 taskPk, const QString& corpId, qint64 tenantId, const QString& taskId,
                              qint64 requester, const QString& requestId, const QJsonObject& requestPayload,
                              const QString& storedPayload, qint64 requestCreatedAt, qint64 openSteps, QString* err,
                              int* status);

  VyrnConfig config;
  QSqlDatabase db;
  // The verdicts of scanApprovalAttachmentsAhead by "<sha256>:<size>".
  QHash<QString, VyrnApprovalAttachmentScan> scannedAhead_;
};

// Records again, in order, the scan outcomes of a commit of materials whose transaction was rolled back; runs after
// that rollback. An empty list succeeds with 200. The first refusal stops with its code (else
// "antivirus_deferred_scan_persist_failed") and its status when 400 or more, else 500; entries before it stay.
bool persistDeferredAntivirusScans(VyrnApprovalService& service, const AuthUser& caller, const QString& approvalType,
                                   const QString& targetType, const QString& targetId,
                                   const QList<DeferredApprovalMaterialScan>& deferredScans, QString* err, int* status);

// Internal to cpp/approval: one run of the action engine as its paths see it, and the paths of the dynamic actions.
// Every path works on the engine's connection inside its write transaction and returns false with the code and
// status set when the run must end; the engine then rolls back.
#pragma once

#include "approval/vyrn_approval_people.h"
#include "core/vyrn_common.h"

#include <QJsonObject>
#include <QString>

class VyrnApprovalService;

struct ApprovalActionRun {
    const AuthUser* caller = nullptr;
    QJsonObject body;
    QString corpId;
    qint64 tenantId = 0;
    QString requestId;
    QString action;
    // The request as the run found it.
    QString currentStatus;
    qint64 currentVersion = 0;
    qint64 requesterUserId = 0;
    qint64 requestCreatedAt = 0;
    QString approvalType;
    // The caller's pending step of the open node (zero for cancel and leader-change resolution).
    qint64 stepId = 0;
    qint64 nodeId = 0;
    qint64 level = 0;
    qint64 participantOrder = 0;
    qint64 nodeOrder = 0;
    // One clock reading for every time column of the run.
    qint64 now = 0;
    QString comment;
    QString reason;
    // The caller as an approval actor; empty when not taken.
    ApprovalUserSnapshot actor;
    QString newStatus;
    QJsonObject targets;
    bool finalApproved = false;
    bool finalRejected = false;
    bool finalCanceled = false;
    // The node the journal row names: the caller's node, or the node a countersign made; 0 writes NULL.
    qint64 journalNodeId = 0;
};

// The decider snapshot of a run: the actor snapshot, completed from the caller where it is empty.
ApprovalUserSnapshot approvalDeciderSnapshot(const ApprovalActionRun& run);

// The dynamic actions' own steps, between the engine's frame and its tail.
bool runApprovalAddSignOrCc(VyrnApprovalService& service, ApprovalActionRun& run, QString* err, int* status);
bool runApprovalTransfer(VyrnApprovalService& service, ApprovalActionRun& run, QString* err, int* status);
bool runApprovalCountersign(VyrnApprovalService& service, ApprovalActionRun& run, QString* err, int* status);
bool runApprovalReassign(VyrnApprovalService& service, ApprovalActionRun& run, QString* err, int* status);
bool runApprovalLeaderChangeResolution(VyrnApprovalService& service, ApprovalActionRun& run, QString* err, int* status);

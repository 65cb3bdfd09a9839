// The words the approval tables and every approval operation share: approval types, scenario keys, the statuses
// of requests, nodes, steps and department rows, sources, actor types, action and event types. Code names them
// from here, never by a literal of its own, so that one spelling ("canceled") holds everywhere.
#pragma once

#include <QLatin1String>
#include <QString>

namespace approval {

// approval_request.approval_type
inline constexpr QLatin1String kTypeTaskSend{"task.send"};
inline constexpr QLatin1String kTypeFileExtract{"file.extract"};
inline constexpr QLatin1String kTypeFileOutboundPolicy{"file.outbound_policy"};
inline constexpr QLatin1String kTypeGroupCreate{"group.create"};
inline constexpr QLatin1String kTypeGroupMemberAdd{"group.member.add"};
inline constexpr QLatin1String kTypeAccountUser{"account.user"};

// approval_request.target_type
inline constexpr QLatin1String kTargetTask{"task"};
inline constexpr QLatin1String kTargetFileExtract{"file_extract"};
inline constexpr QLatin1String kTargetFileOutboundPolicy{"file_outbound_policy"};
inline constexpr QLatin1String kTargetGroup{"group"};

// The workflow scenario keys (approval_request.approval_scenario, approval_workflow_policy.scenario_key).
inline constexpr QLatin1String kScenarioSendLocalDirectory{"send.local_directory"};
inline constexpr QLatin1String kScenarioSendCrossNode{"send.cross_node"};
inline constexpr QLatin1String kScenarioSendCrossNodeOverseas{"send.cross_node.overseas"};
inline constexpr QLatin1String kScenarioSendObjectStorage{"send.object_storage"};
inline constexpr QLatin1String kScenarioFileExtract{"file.extract"};
inline constexpr QLatin1String kScenarioGroupCreate{"group.create"};
inline constexpr QLatin1String kScenarioGroupMemberAdd{"group.member.add"};
inline constexpr QLatin1String kScenarioFileOutboundPolicy{"file.outbound_policy"};
inline constexpr QLatin1String kScenarioAccountUser{"account.user"};
// The fallback policy of a scope; not a workflow scenario key.
inline constexpr QLatin1String kScenarioDefault{"default"};

// approval_request.status
inline constexpr QLatin1String kRequestPending{"pending"};
inline constexpr QLatin1String kRequestApproved{"approved"};
inline constexpr QLatin1String kRequestRejected{"rejected"};
inline constexpr QLatin1String kRequestCanceled{"canceled"};
inline constexpr QLatin1String kRequestPaused{"paused"};
inline constexpr QLatin1String kRequestRetired{"retired"};
// approval_request.pause_reason
inline constexpr QLatin1String kPauseDepartmentLeaderChanged{"department_leader_changed"};
inline constexpr QLatin1String kPauseAccountUserRetired{"account_user_approval_retired"};

// approval_node.status
inline constexpr QLatin1String kNodeWaiting{"waiting"};
inline constexpr QLatin1String kNodePending{"pending"};
inline constexpr QLatin1String kNodeApproved{"approved"};
inline constexpr QLatin1String kNodeRejected{"rejected"};
inline constexpr QLatin1String kNodeSkipped{"skipped"};
inline constexpr QLatin1String kNodeRetired{"retired"};
// approval_node.node_type
inline constexpr QLatin1String kNodeTypeStandard{"standard"};
inline constexpr QLatin1String kNodeTypeCountersign{"countersign"};

// approval_step.status
inline constexpr QLatin1String kStepWaiting{"waiting"};
inline constexpr QLatin1String kStepPending{"pending"};
inline constexpr QLatin1String kStepApproved{"approved"};
inline constexpr QLatin1String kStepRejected{"rejected"};
inline constexpr QLatin1String kStepSkipped{"skipped"};
inline constexpr QLatin1String kStepTransferred{"transferred"};
inline constexpr QLatin1String kStepCanceled{"canceled"};
inline constexpr QLatin1String kStepRetired{"retired"};

// approval_node_department.resolution_status
inline constexpr QLatin1String kDepartmentResolved{"resolved"};
inline constexpr QLatin1String kDepartmentRequired{"required"};
inline constexpr QLatin1String kDepartmentResolvedKeepSnapshot{"resolved_keep_snapshot"};
inline constexpr QLatin1String kDepartmentResolvedUseCurrentLeader{"resolved_use_current_leader"};

// Sources of nodes, steps, department rows and carbon-copy rows.
inline constexpr QLatin1String kSourceWorkflow{"workflow"};
inline constexpr QLatin1String kSourceSubmissionCollaboration{"submission_collaboration"};
inline constexpr QLatin1String kSourceDynamicCountersign{"dynamic_countersign"};
inline constexpr QLatin1String kSourceDynamicAddSign{"dynamic_add_sign"};
inline constexpr QLatin1String kSourceDynamicTransfer{"dynamic_transfer"};
inline constexpr QLatin1String kSourceDynamicCc{"dynamic_cc"};
inline constexpr QLatin1String kSourceLeaderChangeResolution{"leader_change_resolution"};
inline constexpr QLatin1String kSourceAdminReassign{"admin_reassign"};
inline constexpr QLatin1String kSourceSchema81Migration{"schema81_migration"};
// ..._organization_info_source
inline constexpr QLatin1String kInfoSnapshot{"snapshot"};
inline constexpr QLatin1String kInfoNotRetained{"not_retained"};

// Actor types of policy levels and steps.
inline constexpr QLatin1String kActorRole{"role"};
inline constexpr QLatin1String kActorAdmin{"admin"};
inline constexpr QLatin1String kActorUser{"user"};
inline constexpr QLatin1String kActorDepartmentLeader{"department_leader"};
inline constexpr QLatin1String kActorSpecifiedDepartmentLeader{"specified_department_leader"};
inline constexpr QLatin1String kActorApprovalLevelTitle{"approval_level_title"};
inline constexpr QLatin1String kActorInitiatorCandidate{"initiator_candidate"};
// The role whose holders may be named as approvers and carbon-copy recipients.
inline constexpr QLatin1String kAuditorRoleKey{"auditor"};
// The account role of a tenant administrator, and the role key of a level that named none.
inline constexpr QLatin1String kAdminRole{"admin"};
// A resolved entry of a level that could not be filled (lenient resolution).
inline constexpr QLatin1String kResolutionMissing{"missing"};

// approval_dynamic_action.action_type
inline constexpr QLatin1String kActionApprove{"approve"};
inline constexpr QLatin1String kActionReject{"reject"};
inline constexpr QLatin1String kActionCancel{"cancel"};
inline constexpr QLatin1String kActionCountersign{"countersign"};
inline constexpr QLatin1String kActionAddSign{"add_sign"};
inline constexpr QLatin1String kActionTransfer{"transfer"};
inline constexpr QLatin1String kActionCc{"cc"};
inline constexpr QLatin1String kActionResolveLeaderChange{"resolve_leader_change"};
inline constexpr QLatin1String kActionReassign{"reassign"};

// approval_event.event_type, beside the action names above.
inline constexpr QLatin1String kEventSubmitted{"submitted"};
inline constexpr QLatin1String kEventApproved{"approved"};
inline constexpr QLatin1String kEventLeaderChangeResolved{"leader_change_resolved"};
inline constexpr QLatin1String kEventLeaderChangePaused{"leader_change_paused"};
inline constexpr QLatin1String kEventCanceled{"canceled"};

// approval_material.material_kind
inline constexpr QLatin1String kMaterialNote{"note"};
inline constexpr QLatin1String kMaterialAttachment{"attachment"};

}  // namespace approval

// True exactly for the nine workflow scenario keys, compared case-sensitively.
bool isWorkflowScenarioKey(const QString& key);

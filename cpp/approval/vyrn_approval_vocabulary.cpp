/*
 * Compares a text with the scenario constants one by one; a new workflow key must be added to this
 * chain as well as to the header.
 */
#include "approval/vyrn_approval_vocabulary.h"

bool isWorkflowScenarioKey(const QString& key)
{
    using namespace approval;
    return key == kScenarioSendLocalDirectory || key == kScenarioSendCrossNode ||
           key == kScenarioSendCrossNodeOverseas || key == kScenarioSendObjectStorage ||
           key == kScenarioFileExtract || key == kScenarioGroupCreate || key == kScenarioGroupMemberAdd ||
           key == kScenarioFileOutboundPolicy || key == kScenarioAccountUser;
}

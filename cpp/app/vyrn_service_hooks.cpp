/*
 * The first four calls hand lower areas the implementations that higher areas supply, two of them
 * as plain function addresses; the whole takes no configuration and reports no failure, so
 * start-up calls it without a check.
 */
#include "app/vyrn_service_hooks.h"

#include "admin/vyrn_peer_recipient_directory.h"
#include "approval/vyrn_approval_gate_service.h"
#include "library/vyrn_file_policy.h"
#include "objstore/vyrn_object_storage_plain_source.h"
#include "policy/vyrn_file_policy.h"
#include "security/vyrn_antivirus_module_probe.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_delivery_plain_source.h"
#include "task/vyrn_peer_recipient_lookup.h"

void installVyrnServiceHooks()
{
    installExtractCodeVerifier(libraryExtractCodeVerifier());
    installDeliveryPlainSource(taskDeliveryPlainSource());
    installApprovalGate(&openApprovalServiceGate);
    installPeerRecipientLookup(&peerRecipientFromDirectory);
    installAntivirusModuleProbe();
}

// The transfer-control route file: the outbound and inbound transfer routes of the task service and the
// policy-rule routes, registered through five route helpers that fix each route's methods, body rule, service and
// audit records.
#pragma once

struct VyrnConfig;

// Registers the group's routes in their fixed order. Declared with the other route groups in
// routes/vyrn_drogon_server_routes.h, which the server runner calls; repeated here so that the group
// rests on no other route file.
void registerVyrnDrogonBatch8TaskTransferControlRoutes(const VyrnConfig& config);

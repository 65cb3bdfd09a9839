// The outbound draft routes: list on the optional-body road for GET and POST, read, save and delete on the
// required-body road for POST only. registerVyrnDrogonRemoteDraftRoutes (declared with the other route groups)
// registers the four in that order.
#pragma once

#include "workspace/vyrn_remote_draft.h"

#include <QString>

struct VyrnConfig;

// Registers the group's routes in their fixed order. Declared with the other route groups in
// routes/vyrn_drogon_server_routes.h, which the server runner calls; repeated here so that the group
// rests on no other route file.
void registerVyrnDrogonRemoteDraftRoutes(const VyrnConfig& config);

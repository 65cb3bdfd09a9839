// The account storage route group: read-self, search and update, each bound to its VyrnAccountStorageService
// operation through the declared-route registration and the standard per-request dispatch (POST, a required JSON
// object body). The update row's declaration makes the gateway write its user-operation audit record as well.
#pragma once

struct VyrnConfig;

void registerAccountStorageRoutes(const VyrnConfig& config);

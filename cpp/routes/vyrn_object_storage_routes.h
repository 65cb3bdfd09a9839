// The account-storage and object-storage route group: thirteen POST routes with a required JSON object body, each
// bound to one operation of VyrnAccountStorageService or VyrnObjectStorageService through the declared-route
// registration and the standard per-request dispatch (gate, connection, operation, user-operation audit, reply).
#pragma once

struct VyrnConfig;

void registerObjectStorageRouteGroup(const VyrnConfig& config);

// Authentication of an incoming node-internal request: which peer node is calling, judged from the client
// certificate facts the front proxy forwarded and the node authentication settings. The full check (mode, trusted
// proxy, verified certificate, subject, revocation, allowed peers) belongs to node-to-node transfer and is not built
// yet: until then every request is refused with "node_auth_not_built" (503), never accepted.
#pragma once

#include "gateway/vyrn_drogon_request.h"

#include <QString>

#include <functional>

struct VyrnConfig;

struct VyrnNodeAuthResult {
    QString peerNodeId;  // set on success
    QString error;       // empty on success
    int status = 200;
};

VyrnNodeAuthResult authenticateNodeRequest(const VyrnNodeClientIdentity& identity, const VyrnConfig& config);

// Tests only: replaces the check process-wide (an empty function restores the built-in one).
using VyrnNodeAuthenticator = std::function<VyrnNodeAuthResult(const VyrnNodeClientIdentity&, const VyrnConfig&)>;
void setNodeAuthenticatorForTesting(VyrnNodeAuthenticator authenticator);

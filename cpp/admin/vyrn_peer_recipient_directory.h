// The send's recipient lookup on a peer node: the target node directory search of the administration (over the
// node channel, as the recipient picker asks it), narrowed to one user name.
#pragma once

#include "task/vyrn_peer_recipient_lookup.h"

// A VyrnPeerRecipientLookup. The peer is asked for the exact user name; an answer that lists every match is
// certain, one that holds more matches than it lists (a peer that does not narrow to the name) is not.
bool peerRecipientFromDirectory(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                                const QString& peerNodeId, const QString& username, VyrnPeerRecipientProfile* profile,
                                QString* err);

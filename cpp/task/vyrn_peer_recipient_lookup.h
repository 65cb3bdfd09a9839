// What a peer node's own directory says of one of its users, asked when a send to that user is created, so that the
// recipient's name the approvers and the task views show is the peer's and not whatever the sender's client sent.
// The node channel that asks the peer stands above this area: the administration installs the lookup at start-up.
#pragma once

#include "core/vyrn_common.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

struct VyrnConfig;

struct VyrnPeerRecipientProfile {
    bool found = false;  // the peer's directory has an active user of that name
    QString username;    // as the peer stores it
    QString displayName;
    QString department;
    QString title;
};

// True when the peer answered for certain: *profile says whether it has the user (and its profile when it has);
// false with *err when it could not be asked or its answer cannot settle the question.
using VyrnPeerRecipientLookup =
    std::function<bool(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller, const QString& peerNodeId,
                       const QString& username, VyrnPeerRecipientProfile* profile, QString* err)>;

// Process-wide; app installs it once before any request runs. Empty: no directory is asked.
void installPeerRecipientLookup(VyrnPeerRecipientLookup lookup);
// The installed lookup; false with "peer_directory_not_installed" when there is none.
bool lookupPeerRecipient(const VyrnConfig& config, QSqlDatabase db, const AuthUser& caller,
                         const QString& peerNodeId, const QString& username, VyrnPeerRecipientProfile* profile,
                         QString* err);

// Which network addresses a peer node registered through the administration may have. The rule is the one object-
// storage endpoints keep: every address the host stands for (the literal, or what the host name resolves to) must be
// public, or listed by the operator in nodeAuth.allowedPrivatePeerAddresses (an address or a range "addr/len", for
// peers on a private network or a lab on loopback); the cloud metadata addresses are refused even when listed.
// Host name lookups block the calling thread.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// True when every address of host is acceptable under the allow-list. Otherwise false with err
// "peer_node_address_forbidden" (an address outside the rule) or "peer_node_address_unresolved" (the name gives no
// address).
bool checkPeerNodeHost(const QStringList& allowedPrivatePeerAddresses, const QString& host, QString* err);

// The host name lookup: true with the addresses, false on a lookup error.
using PeerNodeHostResolver = std::function<bool(const QString& host, QList<QHostAddress>* addresses)>;
// Test seam, process-wide: replaces the platform resolver; an empty function restores it.
void setPeerNodeHostResolverForTesting(PeerNodeHostResolver resolver);

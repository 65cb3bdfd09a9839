/*
 * Decides whether a host may serve as a peer: it turns the host into addresses and the operator's
 * allow-list into ranges, then tests the addresses one by one. A metadata address fails, a public
 * one passes, and what remains must fall inside a listed range; a single failing address rejects
 * the host. The replaceable resolver is the only shared state, and it sits behind a mutex.
 */
#include "admin/vyrn_peer_address_policy.h"

#include "core/vyrn_error_kit.h"
#include "objstore/vyrn_object_storage_endpoint.h"

#include <QHostInfo>
#include <QMutex>
#include <QPair>

namespace
{

QMutex g_resolverMutex;
PeerNodeHostResolver g_resolver;

bool resolveHost(const QString& host, QList<QHostAddress>* addresses)
{
    PeerNodeHostResolver resolver;
    {
        // The lock covers only the copy. A slow lookup therefore does not hold up other checks,
        // and a resolver that calls the setter does not deadlock.
        QMutexLocker lock(&g_resolverMutex);
        resolver = g_resolver;
    }
    if (resolver)
        return resolver(host, addresses);
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError)
        return false;
    *addresses = info.addresses();
    return true;
}

// One allow-list entry as a range: a single address is a range of its full length. False for an entry that is
// neither.
bool parseEntry(const QString& entry, QPair<QHostAddress, int>* range)
{
    const QString text = entry.trimmed();
    if (text.contains(QLatin1Char('/'))) {
        *range = QHostAddress::parseSubnet(text);
        // parseSubnet reports malformed text as a null address with length -1.
        return !range->first.isNull() && range->second >= 0;
    }
    QHostAddress address;
    if (!address.setAddress(text))
        return false;
    // The canonical text drops an IPv4-mapped form, so "::ffff:10.0.0.1" lists 10.0.0.1.
    address = QHostAddress(objectStorageAddressText(address));
    *range = {address, address.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
    return true;
}

}  // namespace

void setPeerNodeHostResolverForTesting(PeerNodeHostResolver resolver)
{
    QMutexLocker lock(&g_resolverMutex);
    g_resolver = std::move(resolver);
}

bool checkPeerNodeHost(const QStringList& allowedPrivatePeerAddresses, const QString& host, QString* err)
{
    QList<QHostAddress> addresses;
    QHostAddress literal;
    // QUrl hands an IPv6 literal without its brackets.
    if (literal.setAddress(host)) {
        addresses.append(literal);
    } else if (!resolveHost(host, &addresses) || addresses.isEmpty()) {
        return fail(err, "peer_node_address_unresolved");
    }
    QList<QPair<QHostAddress, int>> allowed;
    // An entry that does not parse is skipped and admits nothing; the others still count.
    for (const QString& entry : allowedPrivatePeerAddresses) {
        QPair<QHostAddress, int> range;
        if (parseEntry(entry, &range))
            allowed.append(range);
    }
    for (const QHostAddress& address : addresses) {
        const QString text = objectStorageAddressText(address);
        // Tested before the public and the listed case, so a wide range in the list cannot admit a
        // metadata address.
        if (isObjectStorageMetadataAddress(text))
            return fail(err, "peer_node_address_forbidden");
        if (isPublicObjectStorageAddress(address))
            continue;
        // isInSubnet is false across protocols, so an IPv4-mapped address has to be compared in
        // its plain form.
        const QHostAddress plain(text);
        bool listed = false;
        for (const QPair<QHostAddress, int>& range : allowed)
            listed = listed || plain.isInSubnet(range);
        if (!listed)
            return fail(err, "peer_node_address_forbidden");
    }
    return true;
}

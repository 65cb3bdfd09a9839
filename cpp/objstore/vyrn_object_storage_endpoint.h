// The endpoint of an object-storage recipient: reduced to its HTTPS origin, checked against the operator's list of
// origins, resolved, and every address classified. Only public addresses, and non-public ones the operator listed
// one by one, are accepted; the cloud metadata addresses never are. Host name lookups block the calling thread.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

class QUrl;
struct ObjectStorageRecipientsConfig;

// The origin "https://<ace host>[:<port other than 443>]", or empty with err "object_storage_endpoint_https_origin_
// required", "object_storage_endpoint_port_invalid" or "object_storage_endpoint_host_invalid". url may be null.
QString normalizeObjectStorageEndpoint(const QString& endpoint, QUrl* url, QString* err);

// IPv4-mapped addresses as IPv4, then the standard text form, lower-cased.
QString objectStorageAddressText(const QHostAddress& address);
// Whether the address counts as public (IPv4-mapped taken as IPv4 first).
bool isPublicObjectStorageAddress(const QHostAddress& address);
// The addresses that are refused even when listed as allowed private addresses.
bool isObjectStorageMetadataAddress(const QString& canonicalText);

// The whole endpoint policy: origin, allow-list, lookup (none for a literal address), classification. On success
// origin and addresses (canonical, distinct, sorted) are handed out; either may be null.
bool validateObjectStorageEndpointWith(const ObjectStorageRecipientsConfig& config, const QString& endpoint,
                                       QString* origin, QStringList* addresses, QString* err);

// The host name lookup: true with the addresses in the resolver's order, false on a lookup error.
using ObjectStorageHostResolver = std::function<bool(const QString& host, QList<QHostAddress>* addresses)>;
// Test seam, process-wide: replaces the platform resolver; an empty function restores it.
void setObjectStorageHostResolverForTesting(ObjectStorageHostResolver resolver);

/*
 * Decides whether an object-storage endpoint may be used and returns its canonical https origin
 * with the addresses behind it. The endpoint is first reduced to one spelling, then compared with
 * the configured origins, then resolved, and finally each resolved address is judged. Address
 * checks work on a canonical form in which an IPv4-mapped IPv6 address counts as its IPv4 address,
 * so both spellings get the same verdict. The one piece of shared mutable state is the replaceable
 * host resolver, which a mutex guards.
 */
#include "objstore/vyrn_object_storage_endpoint.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"

#include <QHostInfo>
#include <QMutex>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace
{

QMutex g_resolverMutex;
ObjectStorageHostResolver g_resolver;

bool platformResolve(const QString& host, QList<QHostAddress>* addresses)
{
    // This lookup blocks the calling thread until the platform answers.
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError)
        return false;
    *addresses = info.addresses();
    return true;
}

bool resolveHost(const QString& host, QList<QHostAddress>* addresses)
{
    // The resolver is copied under the lock and called after its release, so a slow lookup does
    // not hold up other threads, and a resolver that sets a new one does not deadlock.
    ObjectStorageHostResolver resolver;
    {
        QMutexLocker lock(&g_resolverMutex);
        resolver = g_resolver;
    }
    return resolver ? resolver(host, addresses) : platformResolve(host, addresses);
}

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; anything else unchanged.
QHostAddress unmapped(const QHostAddress& address)
{
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return address;
    const Q_IPV6ADDR a6 = address.toIPv6Address();
    for (int i = 0; i < 10; ++i) {
        if (a6[i] != 0)
            return address;
    }
    if (a6[10] != 0xff || a6[11] != 0xff)
        return address;
    const quint32 v4 = (quint32(a6[12]) << 24) | (quint32(a6[13]) << 16) | (quint32(a6[14]) << 8) | quint32(a6[15]);
    return QHostAddress(v4);
}

bool isPrivateUse(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 v4 = address.toIPv4Address();
        const int a = int(v4 >> 24), b = int((v4 >> 16) & 0xff);
        return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    const Q_IPV6ADDR a6 = address.toIPv6Address();
    // The mask drops the lowest bit of the first byte, so fc and fd both match, which covers
    // fc00::/7.
    return (a6[0] & 0xfe) == 0xfc;
}

bool ipv4Reserved(quint32 v4)
{
    const int a = int(v4 >> 24), b = int((v4 >> 16) & 0xff);
    return a == 0 || a >= 224 || a == 10 || a == 127 || (a == 100 && b >= 64 && b <= 127) || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 192 && b == 0) || (a == 192 && b == 2) ||
           (a == 198 && (b == 18 || b == 19)) || (a == 198 && b == 51) || (a == 203 && b == 0);
}

bool ipv6Reserved(const Q_IPV6ADDR& a6)
{
    bool allZero = true;
    for (int i = 0; i < 16; ++i)
        allZero = allZero && a6[i] == 0;
    if (allZero)
        return true;
    // Matches 100::/64, the discard prefix: a first byte of 0x01 followed by seven zero bytes.
    bool discardPrefix = a6[0] == 0x01;
    for (int i = 1; i < 8; ++i)
        discardPrefix = discardPrefix && a6[i] == 0;
    if (discardPrefix)
        return true;
    if ((a6[0] & 0xfe) == 0xfc)
        return true;
    if (a6[0] == 0x20 && a6[1] == 0x01 && a6[2] == 0x0d && a6[3] == 0xb8)
        return true;
    // 2002::/16 is 6to4, whose addresses embed an IPv4 address that the IPv4 rules would not see.
    return a6[0] == 0x20 && a6[1] == 0x02;
}

}  // namespace

// An empty resolver brings back the platform lookup.
void setObjectStorageHostResolverForTesting(ObjectStorageHostResolver resolver)
{
    QMutexLocker lock(&g_resolverMutex);
    g_resolver = std::move(resolver);
}

QString normalizeObjectStorageEndpoint(const QString& endpoint, QUrl* urlOut, QString* err)
{
    const QUrl url(endpoint.trimmed(), QUrl::StrictMode);
    const QString host = url.isValid() ? url.host(QUrl::FullyDecoded).trimmed() : QString();
    const QString path = url.path();
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || host.isEmpty() ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !(path.isEmpty() || path == QLatin1String("/"))) {
        fail(err, "object_storage_endpoint_https_origin_required");
        return QString();
    }
    const int port = url.port(443);
    if (port < 1 || port > 65535) {
        fail(err, "object_storage_endpoint_port_invalid");
        return QString();
    }
    // An address literal is rewritten in its standard text and a name in its ASCII form, so
    // different spellings of one host give equal origins.
    QString aceHost;
    QHostAddress literal;
    if (literal.setAddress(host))
        aceHost = literal.toString().toLower();
    else
        aceHost = QString::fromLatin1(QUrl::toAce(host)).toLower();
    if (aceHost.isEmpty()) {
        fail(err, "object_storage_endpoint_host_invalid");
        return QString();
    }
    QUrl origin;
    origin.setScheme(QStringLiteral("https"));
    origin.setHost(aceHost);
    // The default port is left out, so an origin written with :443 equals one written without it.
    if (port != 443)
        origin.setPort(port);
    if (!origin.isValid()) {
        fail(err, "object_storage_endpoint_host_invalid");
        return QString();
    }
    QString text = origin.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    if (urlOut)
        *urlOut = origin;
    return text;
}

QString objectStorageAddressText(const QHostAddress& address)
{
    return unmapped(address).toString().toLower();
}

// Expects the text from objectStorageAddressText; another spelling of the same address would not
// match.
bool isObjectStorageMetadataAddress(const QString& canonicalText)
{
    static const QSet<QString> metadata{QStringLiteral("169.254.169.254"), QStringLiteral("169.254.170.2"),
                                        QStringLiteral("169.254.0.23"), QStringLiteral("100.100.100.200"),
                                        QStringLiteral("fd00:ec2::254")};
    return metadata.contains(canonicalText);
}

bool isPublicObjectStorageAddress(const QHostAddress& input)
{
    const QHostAddress address = unmapped(input);
    // The null check comes before isPrivateUse, which reads anything other than IPv4 as IPv6.
    if (address.isNull() || address.isLoopback() || address.isLinkLocal() || address.isMulticast() ||
        isPrivateUse(address) || !address.isGlobal())
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return !ipv4Reserved(address.toIPv4Address());
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return !ipv6Reserved(address.toIPv6Address());
    return false;
}

// Writes originOut and addressesOut only on success, when the address list has at least one entry.
bool validateObjectStorageEndpointWith(const ObjectStorageRecipientsConfig& config, const QString& endpoint,
                                       QString* originOut, QStringList* addressesOut, QString* err)
{
    QUrl url;
    const QString origin = normalizeObjectStorageEndpoint(endpoint, &url, err);
    if (origin.isEmpty())
        return false;

    // Runs before any lookup, so an origin that is not listed causes no DNS query. A malformed
    // entry normalizes to an empty string, which cannot equal the non-empty origin, and its error
    // stays out of err.
    bool allowed = false;
    for (const QString& entry : config.allowedEndpointOrigins) {
        QString ignored;
        if (normalizeObjectStorageEndpoint(entry, nullptr, &ignored) == origin) {
            allowed = true;
            break;
        }
    }
    if (!allowed)
        return fail(err, "object_storage_endpoint_not_allowed");

    QList<QHostAddress> resolved;
    const QString host = url.host(QUrl::FullyDecoded);
    QHostAddress literal;
    if (literal.setAddress(host)) {
        resolved.append(literal);
    } else {
        if (!resolveHost(host, &resolved))
            return fail(err, "object_storage_endpoint_dns_failed");
        if (resolved.isEmpty())
            return fail(err, "object_storage_endpoint_dns_empty");
    }

    // Entries are single addresses: text that does not parse as one, such as a range, is skipped
    // and permits nothing.
    QSet<QString> listedPrivate;
    for (const QString& entry : config.allowedPrivateIps) {
        QHostAddress parsed;
        if (parsed.setAddress(entry.trimmed()))
            listedPrivate.insert(objectStorageAddressText(parsed));
    }

    QStringList accepted;
    for (const QHostAddress& address : resolved) {
        const QString text = objectStorageAddressText(address);
        if (isObjectStorageMetadataAddress(text))
            return fail(err, "object_storage_endpoint_address_forbidden");
        if (!isPublicObjectStorageAddress(address) && !listedPrivate.contains(text))
            return fail(err, "object_storage_endpoint_address_forbidden");
        if (!accepted.contains(text))
            accepted.append(text);
    }
    std::sort(accepted.begin(), accepted.end());
    if (originOut)
        *originOut = origin;
    if (addressesOut)
        *addressesOut = accepted;
    return true;
}

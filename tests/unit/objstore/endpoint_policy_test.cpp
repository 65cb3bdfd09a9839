// The endpoint policy: origin normalisation, the operator's origin list, address classification and the lookup
// outcomes (through the resolver seam).
#include "objstore/vyrn_object_storage_endpoint.h"

#include "core/vyrn_config.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

namespace
{

// Each row gives one spelling to normalizeObjectStorageEndpoint and expects either the canonical
// origin with an empty error, or an empty origin with an error code. User info, a path beyond "/",
// a query and a fragment share one code with a wrong scheme; port 0 has a code of its own.
TEST(EndpointOrigin, NormalisedOrRefused)
{
    // The accepted rows fix the canonical form: lower-case scheme and host, blanks around it
    // trimmed, port 443 dropped because it is the https default, other ports kept, an
    // international host in its xn-- form and no closing slash.
    const struct {
        const char* endpoint;
        const char* origin;
        const char* err;
    } cases[] = {
        {"HTTPS://Example.COM/", "https://example.com", ""},
        {"https://example.com:443", "https://example.com", ""},
        {"  https://example.com  ", "https://example.com", ""},
        {"https://example.com:9000", "https://example.com:9000", ""},
        {"https://bücher.example", "https://xn--bcher-kva.example", ""},
        {"https://10.1.2.3:8443/", "https://10.1.2.3:8443", ""},
        {"https://[2001:DB8::1]", "https://[2001:db8::1]", ""},
        {"http://example.com", "", "object_storage_endpoint_https_origin_required"},
        {"https://example.com/bucket", "", "object_storage_endpoint_https_origin_required"},
        {"https://user:pw@example.com", "", "object_storage_endpoint_https_origin_required"},
        {"https://user@example.com", "", "object_storage_endpoint_https_origin_required"},
        {"https://example.com/?a=1", "", "object_storage_endpoint_https_origin_required"},
        {"https://example.com/#f", "", "object_storage_endpoint_https_origin_required"},
        {"", "", "object_storage_endpoint_https_origin_required"},
        {"example.com", "", "object_storage_endpoint_https_origin_required"},
        {"https://", "", "object_storage_endpoint_https_origin_required"},
        {"https://example.com:0", "", "object_storage_endpoint_port_invalid"},
    };
    for (const auto& c : cases) {
        QString err;
        QUrl url;
        const QString origin = normalizeObjectStorageEndpoint(QString::fromUtf8(c.endpoint), &url, &err);
        EXPECT_EQ(origin, QString::fromUtf8(c.origin)) << c.endpoint;
        EXPECT_EQ(err, QString::fromUtf8(c.err)) << c.endpoint;
        EXPECT_FALSE(origin.endsWith(QLatin1Char('/'))) << c.endpoint;
        if (!origin.isEmpty()) {
            // The parsed URL has to spell exactly like the returned text, so that a caller using
            // one and a caller using the other reach the same host and port. Refused rows leave
            // the URL unchecked.
            EXPECT_EQ(url.toString(QUrl::FullyEncoded), origin) << c.endpoint;
        }
    }
}

TEST(EndpointAddresses, PublicOrNot)
{
    const struct {
        const char* address;
        bool isPublic;
    } cases[] = {
        {"8.8.8.8", true},
        {"203.1.0.1", true},
        {"198.52.0.1", true},
        {"2001:4860:4860::8888", true},
        {"10.0.0.5", false},
        {"172.16.0.1", false},
        {"172.31.255.1", false},
        {"192.168.1.1", false},
        {"127.0.0.1", false},
        {"0.1.2.3", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"169.254.1.1", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"192.0.2.1", false},
        {"192.0.200.1", false},
        {"192.2.7.7", false},
        {"198.18.0.1", false},
        {"198.19.0.1", false},
        {"198.51.0.1", false},
        {"203.0.200.1", false},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"fc00::1", false},
        {"fd12::1", false},
        {"100::1", false},
        {"2001:db8::1", false},
        {"2002::1", false},
        {"::ffff:10.0.0.5", false},
        {"::ffff:8.8.8.8", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPublicObjectStorageAddress(QHostAddress(QString::fromLatin1(c.address))), c.isPublic) << c.address;
}

// One address must have one spelling, because the endpoint check compares and stores addresses as
// text: a mapped address becomes dotted IPv4, and IPv6 comes out in lower case with its zeros
// compressed.
TEST(EndpointAddresses, CanonicalText)
{
    EXPECT_EQ(objectStorageAddressText(QHostAddress(QStringLiteral("::ffff:10.0.0.5"))), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(objectStorageAddressText(QHostAddress(QStringLiteral("2001:DB8:0:0::1"))), QStringLiteral("2001:db8::1"));
    EXPECT_EQ(objectStorageAddressText(QHostAddress(QStringLiteral("FD00:EC2::254"))), QStringLiteral("fd00:ec2::254"));
}

// Holds the policy configuration, the hosts the test resolver was asked for, and the results of
// the latest check(). The resolver hook lives outside the fixture, so a test has to install its
// own and TearDown has to remove it.
class EndpointPolicyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        config.allowedEndpointOrigins = {QStringLiteral("HTTPS://s3.example.com/"), QStringLiteral("https://10.0.0.5"),
                                         QStringLiteral("not a url")};
    }
    void TearDown() override
    {
        // The installed resolver captures this fixture, which is destroyed after the test; left in
        // place, a later lookup would call into a dead object.
        setObjectStorageHostResolverForTesting({});
    }
    // The host resolves to these addresses (in this order); null: the lookup fails.
    void resolvesTo(std::optional<QStringList> addresses)
    {
        // The address list is captured by value because the resolver runs after this function has
        // returned.
        setObjectStorageHostResolverForTesting([this, addresses](const QString& host, QList<QHostAddress>* out) {
            lookups.append(host);
            // A null list reports a failed lookup, while an empty list reports success with no
            // address; the policy has a separate error for each.
            if (!addresses)
                return false;
            for (const QString& a : *addresses)
                out->append(QHostAddress(a));
            return true;
        });
    }
    bool check(const QString& endpoint, QString* err)
    {
        // The outputs are emptied first, so values left by an earlier check cannot pass for the
        // answer of this one.
        origin.clear();
        addresses.clear();
        err->clear();
        return validateObjectStorageEndpointWith(config, endpoint, &origin, &addresses, err);
    }

    ObjectStorageRecipientsConfig config;
    QStringList lookups;
    QString origin;
    QStringList addresses;
};

TEST_F(EndpointPolicyTest, LookupOutcomesAndClassification)
{
    const struct {
        const char* what;
        std::optional<QStringList> resolved;
        QStringList privateIps;
        const char* err;
        // Empty in the rows that are refused: a failed check must not hand out addresses, not even
        // the public one of a mixed answer.
        QStringList stored;
    } cases[] = {
        {"public, canonical, distinct, sorted",
         QStringList{"8.8.8.8", "2001:4860::1", "::ffff:8.8.8.8", "1.1.1.1"},
         {},
         "",
         QStringList{"1.1.1.1", "2001:4860::1", "8.8.8.8"}},
        {"lookup error", std::nullopt, {}, "object_storage_endpoint_dns_failed", {}},
        {"no address", QStringList{}, {}, "object_storage_endpoint_dns_empty", {}},
        {"unlisted private", QStringList{"10.0.0.5"}, {}, "object_storage_endpoint_address_forbidden", {}},
        {"a range is not an address",
         QStringList{"10.0.0.5"},
         {"10.0.0.0/8"},
         "object_storage_endpoint_address_forbidden",
         {}},
        {"listed private", QStringList{"10.0.0.5"}, {" 10.0.0.5 "}, "", {"10.0.0.5"}},
        {"mapped private listed as IPv4", QStringList{"::ffff:10.0.0.5"}, {"10.0.0.5"}, "", {"10.0.0.5"}},
        {"metadata even when listed",
         QStringList{"169.254.169.254"},
         {"169.254.169.254"},
         "object_storage_endpoint_address_forbidden",
         {}},
        {"metadata IPv6",
         QStringList{"fd00:ec2::254"},
         {"fd00:ec2::254"},
         "object_storage_endpoint_address_forbidden",
         {}},
        {"one public and one unlisted private",
         QStringList{"8.8.8.8", "192.168.0.9"},
         {},
         "object_storage_endpoint_address_forbidden",
         {}},
        {"one public and one listed private",
         QStringList{"8.8.8.8", "192.168.0.9"},
         {"192.168.0.9"},
         "",
         {"192.168.0.9", "8.8.8.8"}},
        {"documentation block", QStringList{"2001:db8::1"}, {}, "object_storage_endpoint_address_forbidden", {}},
    };
    for (const auto& c : cases) {
        resolvesTo(c.resolved);
        config.allowedPrivateIps = c.privateIps;
        QString err;
        // The expected return value follows from the code column: an empty code means true. The
        // upper-case "S3" also shows that the host is normalised before it is compared with the
        // list.
        EXPECT_EQ(check(QStringLiteral("https://S3.example.com"), &err), QString::fromLatin1(c.err).isEmpty())
            << c.what;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.what;
        EXPECT_EQ(addresses, c.stored) << c.what;
        if (err.isEmpty()) {
            EXPECT_EQ(origin, QStringLiteral("https://s3.example.com")) << c.what;
        }
    }
    // All rows ask for the same host, so this count also shows that no answer is reused from an
    // earlier row.
    EXPECT_EQ(lookups.size(), int(std::size(cases)));
    EXPECT_EQ(lookups.front(), QStringLiteral("s3.example.com"));
}

TEST_F(EndpointPolicyTest, ResolverOrderDoesNotChangeTheStoredList)
{
    resolvesTo(QStringList{"9.9.9.9", "1.1.1.1", "8.8.8.8"});
    QString err;
    ASSERT_TRUE(check(QStringLiteral("https://s3.example.com"), &err)) << err.toStdString();
    const QStringList first = addresses;
    resolvesTo(QStringList{"8.8.8.8", "9.9.9.9", "1.1.1.1", "9.9.9.9"});
    ASSERT_TRUE(check(QStringLiteral("https://s3.example.com"), &err)) << err.toStdString();
    EXPECT_EQ(addresses, first);
}

// The list is matched on the whole origin, so port 9000 on a listed host is refused just like an
// unlisted host.
TEST_F(EndpointPolicyTest, AllowListAndLiteralHosts)
{
    resolvesTo(QStringList{"8.8.8.8"});
    QString err;
    EXPECT_FALSE(check(QStringLiteral("https://s3.example.com:9000"), &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_endpoint_not_allowed"));
    EXPECT_FALSE(check(QStringLiteral("https://other.example.com"), &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_endpoint_not_allowed"));
    EXPECT_FALSE(check(QStringLiteral("http://s3.example.com"), &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_endpoint_https_origin_required"));

    // A literal address is its own list: no lookup.
    config.allowedPrivateIps = {QStringLiteral("10.0.0.5")};
    EXPECT_TRUE(check(QStringLiteral("https://10.0.0.5/"), &err)) << err.toStdString();
    EXPECT_EQ(addresses, QStringList{QStringLiteral("10.0.0.5")});
    // This also covers the three refusals above: the origin is checked before DNS, so an endpoint
    // that is not listed causes no lookup.
    EXPECT_TRUE(lookups.isEmpty());

    // An empty list admits nothing; it does not mean "no restriction".
    config.allowedEndpointOrigins.clear();
    EXPECT_FALSE(check(QStringLiteral("https://s3.example.com"), &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_endpoint_not_allowed"));
}

// A lookup that waits long on the resolver holds up no other request's lookup.
TEST_F(EndpointPolicyTest, SlowLookupHoldsNoOtherLookup)
{
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool firstWaiting = false;
    bool released = false;
    int calls = 0;
    setObjectStorageHostResolverForTesting([&](const QString&, QList<QHostAddress>* out) {
        // The mutex guards the counter and both flags. Waiting on the condition releases it, which
        // lets the second lookup into this resolver while the first is parked.
        std::unique_lock<std::mutex> lock(gateMutex);
        if (++calls == 1) {
            firstWaiting = true;
            gateChanged.notify_all();
            gateChanged.wait(lock, [&] { return released; });
        }
        out->append(QHostAddress(QStringLiteral("8.8.8.8")));
        return true;
    });
    // Uses local outputs instead of check(), because two threads run this at once and would both
    // write the fixture's members.
    const auto validate = [this](QString* err) {
        QString checkedOrigin;
        QStringList checkedAddresses;
        return validateObjectStorageEndpointWith(config, QStringLiteral("https://s3.example.com"), &checkedOrigin,
                                                 &checkedAddresses, err);
    };
    QString slowErr;
    bool slowOk = false;
    std::thread slow([&] { slowOk = validate(&slowErr); });
    {
        // The second thread may start only when the first is inside the resolver; otherwise it
        // could become call 1 and park itself. A failed wait must not return early, since
        // destroying a running std::thread ends the process.
        std::unique_lock<std::mutex> lock(gateMutex);
        EXPECT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return firstWaiting; }))
            << "the slow lookup never started";
    }
    // The second lookup runs on a thread of its own too, so that one held up behind the first fails the wait
    // below instead of hanging the test.
    QString otherErr;
    bool otherOk = false;
    bool otherDone = false;
    std::thread other([&] {
        // Runs before the mutex is taken, because the resolver locks the same mutex and this
        // thread would block itself.
        const bool result = validate(&otherErr);
        const std::lock_guard<std::mutex> lock(gateMutex);
        otherOk = result;
        otherDone = true;
        gateChanged.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        EXPECT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(30), [&] { return otherDone; }))
            << "the second lookup waited for the first";
        // Set whether or not the wait succeeded, so that the slow thread can finish and the joins
        // below return.
        released = true;
    }
    gateChanged.notify_all();
    // The joins come before the results are read, because slowOk and slowErr are written without
    // the mutex.
    slow.join();
    other.join();
    EXPECT_TRUE(otherOk) << otherErr.toStdString();
    EXPECT_TRUE(slowOk) << slowErr.toStdString();
    EXPECT_EQ(calls, 2);
}

}  // namespace

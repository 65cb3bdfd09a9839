// Read-back verification of a 64 MiB object (1,024 ranged GETs of 64 KiB, as the delivery worker verifies every
// stored object) from the TLS fake store on loopback, against one plain GET of the same 64 MiB through the same
// client code in the same run. Prints MB/s of both, the ratio verify/plain (target >= 0.25) and the TLS handshakes
// of one verification, which must be exactly one: the ranges share a kept-alive connection. Fails when the
// verification does not succeed or needs more than one handshake.
#include "objstore/vyrn_s3_client.h"
#include "support/fake_s3_server.h"
#include "support/tls_material.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace
{

constexpr qint64 kSize = 64LL * 1024 * 1024;
constexpr int kRounds = 3;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const zulvas_test::TlsCert ca = zulvas_test::makeTlsCert({QStringLiteral("Bench Root"), {}, {}, true});
    const zulvas_test::TlsCert site =
        zulvas_test::makeTlsCert({QStringLiteral("s3.test"), {}, {QStringLiteral("DNS:s3.test")}}, &ca);
    const QString caPath = dir.filePath(QStringLiteral("ca.pem"));
    QFile caFile(caPath);
    if (!caFile.open(QIODevice::WriteOnly))
        return 1;
    caFile.write(ca.certPem);
    caFile.close();
    zulvas_test::FakeS3Server server;
    QString err;
    if (!server.start(site.certPem, site.keyPem, &err)) {
        std::printf("fake store: %s\n", qPrintable(err));
        return 1;
    }
    QByteArray data(kSize, Qt::Uninitialized);
    for (qint64 i = 0; i < kSize; ++i)
        data[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    server.objects.insert(
        QStringLiteral("bench/object"),
        {data, {{"x-amz-meta-zulva-sha256", sha.toLatin1()}, {"x-amz-meta-zulva-size", QByteArray::number(kSize)}}});

    ObjectStorageRequestContext c;
    c.settings.trustedCaPath = caPath;
    c.settings.connectTimeoutMs = 10000;
    c.settings.requestTimeoutMs = 60000;
    c.target.endpointOrigin = QStringLiteral("https://s3.test:%1").arg(server.port());
    c.target.bucket = QStringLiteral("bkt");
    c.target.region = QStringLiteral("us-east-1");
    c.accessKeyId = "AKIDBENCH";
    c.secretAccessKey = "secret";
    c.pinnedAddress = QStringLiteral("127.0.0.1");

    double plainBest = 1e9;
    double verifyBest = 1e9;
    int handshakes = 0;
    for (int round = 0; round < kRounds; ++round) {
        server.requests.clear();
        auto t0 = std::chrono::steady_clock::now();
        const S3Response whole =
            buildS3SignedRequest(c, "GET", QStringLiteral("bench/object"), {}, {}, nullptr, sha256Bytes({}), -1);
        plainBest = std::min(plainBest, seconds(t0));
        if (whole.httpStatus != 200 || whole.body.size() != kSize) {
            std::printf("plain GET failed: status %d, %lld bytes\n", whole.httpStatus,
                        static_cast<long long>(whole.body.size()));
            return 1;
        }

        server.requests.clear();
        const int before = server.handshakes;
        t0 = std::chrono::steady_clock::now();
        ObjectStorageOutcome o;
        {
            S3ConnectionScope connection;
            o = verifyRemoteObject(c, QStringLiteral("bench/object"), kSize, sha, QStringLiteral("mismatch"), {}, {});
        }
        verifyBest = std::min(verifyBest, seconds(t0));
        handshakes = server.handshakes - before;
        if (o.kind != 0) {
            std::printf("verification failed: %s\n", qPrintable(o.errorCode));
            return 1;
        }
    }
    const double mb = kSize / 1e6;
    std::printf("plain GET      %8.1f MB/s\n", mb / plainBest);
    std::printf("verification   %8.1f MB/s (%d ranged requests)\n", mb / verifyBest, static_cast<int>(kSize / 65536));
    std::printf("ratio verify/plain %.3f (target >= 0.25)\n", plainBest / verifyBest);
    std::printf("TLS handshakes per verification: %d (target 1)\n", handshakes);
    return handshakes == 1 ? 0 : 1;
}

// Certificates, keys and revocation lists made in process with the OpenSSL library, for the tests that need exact
// control of validity, subjects, subject alternative names and the CA flag (and for benchmarks that need hundreds of
// them quickly). Keys are EC P-256.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace zulvas_test
{

struct TlsCertSpec {
    QString commonName;                  // empty: no common name
    QString organization;                // empty: none
    QStringList san;                     // "DNS:a.example", "IP:10.0.0.5"; empty: no extension
    bool ca = false;                     // CA:TRUE with keyCertSign and cRLSign
    qint64 notBeforeOffset = -3600;      // seconds from now
    qint64 notAfterOffset = 30 * 86400;  // seconds from now
};

class TlsCert
{
  public:
    QByteArray certPem;  // this certificate alone
    QByteArray keyPem;   // its private key, unencrypted PKCS#8
    QString sha256;      // lower-case hex of the DER form
    QString sha1;
    long serial = 0;
    std::shared_ptr<void> cert;  // X509*
    std::shared_ptr<void> key;   // EVP_PKEY*
};

// A certificate signed by `issuer`, or self-signed when it is null (a self-signed leaf carries no key usage). An
// invalid certificate (empty PEM) on failure.
TlsCert makeTlsCert(const TlsCertSpec& spec, const TlsCert* issuer = nullptr);
// A revocation list of `issuer` listing the given certificates, valid from an hour ago for 30 days.
QByteArray makeTlsCrl(const TlsCert& issuer, const QList<const TlsCert*>& revoked = {});
// The certificate's key as an "ENCRYPTED PRIVATE KEY" (PKCS#8, AES-256-CBC) under the pass phrase.
QByteArray encryptedTlsKeyPem(const TlsCert& cert, const QByteArray& passphrase);

}  // namespace zulvas_test

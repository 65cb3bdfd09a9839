/*
 * Makes certificates, keys and revocation lists in memory with the OpenSSL library, without files
 * or child processes. A certificate is filled in, signed by its issuer or by itself, and then
 * exported as PEM text and hex fingerprints. The result also keeps the live key and certificate
 * objects, which is how it can later act as issuer of other certificates and of revocation lists.
 * Its serial number is what a revocation list records. Failures to create or sign give an empty
 * result.
 */
#include "support/tls_material.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace zulvas_test
{

namespace
{

// Shared by all certificates of the process and atomic, so that threads making certificates at the
// same time get different serials: 4096, 4097 and so on.
std::atomic<long> nextSerial{0x1000};

// The data pointer belongs to the BIO, so the bytes are copied out and stay valid after BIO_free.
QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? QByteArray(data, length) : QByteArray();
}

// Builds the extension from the text form used in openssl configuration files; a value that cannot
// be parsed gives false.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not adding worked.
    X509_EXTENSION_free(ext);
    return ok;
}

}  // namespace

// With no issuer the certificate signs itself with its own key. An issuer must hold both its
// certificate and its key, so an empty result of a failed call cannot serve as one.
TlsCert makeTlsCert(const TlsCertSpec& spec, const TlsCert* issuer)
{
    TlsCert out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (!key || !cert) {
        EVP_PKEY_free(key);
        X509_free(cert);
        return out;
    }
    // From here on `out` owns both objects, and the later failure return frees them without
    // further code. The deleters cast back because the pointers are held as void.
    out.key.reset(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    out.cert.reset(cert, [](void* p) { X509_free(static_cast<X509*>(p)); });
    out.serial = nextSerial++;
    X509* issuerCert = issuer ? static_cast<X509*>(issuer->cert.get()) : cert;
    EVP_PKEY* issuerKey = issuer ? static_cast<EVP_PKEY*>(issuer->key.get()) : key;

    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), out.serial);
    // Both offsets are seconds from now and may be negative: a notAfterOffset of -60 makes a
    // certificate that expired a minute ago.
    X509_time_adj_ex(X509_getm_notBefore(cert), 0, long(spec.notBeforeOffset), nullptr);
    X509_time_adj_ex(X509_getm_notAfter(cert), 0, long(spec.notAfterOffset), nullptr);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    if (!spec.organization.isEmpty()) {
        const QByteArray o = spec.organization.toUtf8();
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.constData()), -1,
                                   -1, 0);
    }
    if (!spec.commonName.isEmpty()) {
        const QByteArray cn = spec.commonName.toUtf8();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.constData()),
                                   -1, -1, 0);
    }
    // Has to follow the subject entries: for a self-signed certificate the issuer is the
    // certificate itself, and an earlier copy would be of an empty name.
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    bool ok = true;
    // Tested before the issuer, so a root and an intermediate authority get the same extensions.
    if (spec.ca) {
        ok = addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else if (issuer) {
        ok = addExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE") &&
             addExtension(cert, issuerCert, NID_key_usage, "digitalSignature,keyEncipherment");
    } else {
        // A self-signed leaf as "openssl req -x509" makes it: no key usage that would keep it from signing itself.
        ok = addExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE");
    }
    if (ok && !spec.san.isEmpty())
        ok = addExtension(cert, issuerCert, NID_subject_alt_name, spec.san.join(QLatin1Char(',')).toUtf8().constData());
    // The signature covers every field set above, so it comes last, and a change after it would
    // make it invalid.
    if (!ok || X509_sign(cert, issuerKey, EVP_sha256()) <= 0)
        return TlsCert();

    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    out.certPem = bioBytes(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted; encryptedTlsKeyPem makes the
    // protected form.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.keyPem = bioBytes(bio);
    BIO_free(bio);

    // The buffer fits the largest digest the library has and serves both: 32 bytes become 64 hex
    // digits for SHA-256, 20 become 40 for SHA-1.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha256(), digest, &length);
    out.sha256 = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), int(length)).toHex());
    X509_digest(cert, EVP_sha1(), digest, &length);
    out.sha1 = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), int(length)).toHex());
    return out;
}

// An empty `revoked` gives a valid list without entries. The result is empty when the issuer holds
// no certificate or signing fails.
QByteArray makeTlsCrl(const TlsCert& issuer, const QList<const TlsCert*>& revoked)
{
    X509* issuerCert = static_cast<X509*>(issuer.cert.get());
    X509_CRL* crl = X509_CRL_new();
    if (!crl || !issuerCert)
        return QByteArray();
    // Counts from zero as well, so 1 means a version 2 list.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuerCert));
    // The list starts an hour ago, so that it is already in force when used, and ends 30 days from
    // now. The start also serves as the revocation date of each entry.
    ASN1_TIME* last = X509_time_adj_ex(nullptr, 0, -3600, nullptr);
    ASN1_TIME* next = X509_time_adj_ex(nullptr, 30, 0, nullptr);
    X509_CRL_set1_lastUpdate(crl, last);
    X509_CRL_set1_nextUpdate(crl, next);
    for (const TlsCert* cert : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, cert->serial);
        X509_REVOKED_set_serialNumber(entry, serial);
        X509_REVOKED_set_revocationDate(entry, last);
        // The list takes ownership of the entry, so it is not freed here. The serial was copied
        // into the entry and is freed separately.
        X509_CRL_add0_revoked(crl, entry);
        ASN1_INTEGER_free(serial);
    }
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    // Orders the entries by serial, and must happen before signing because the signature covers
    // their order.
    X509_CRL_sort(crl);
    QByteArray pem;
    if (X509_CRL_sign(crl, static_cast<EVP_PKEY*>(issuer.key.get()), EVP_sha256()) > 0) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509_CRL(bio, crl);
        pem = bioBytes(bio);
        BIO_free(bio);
    }
    X509_CRL_free(crl);
    return pem;
}

// Writes the key as PKCS#8 encrypted with AES-256-CBC under the pass phrase. The key object in
// `cert` stays as it is, so keyPem and this text hold the same key.
QByteArray encryptedTlsKeyPem(const TlsCert& cert, const QByteArray& passphrase)
{
    BIO* bio = BIO_new(BIO_s_mem());
    QByteArray pass = passphrase;
    PEM_write_bio_PKCS8PrivateKey(bio, static_cast<EVP_PKEY*>(cert.key.get()), EVP_aes_256_cbc(), pass.data(),
                                  int(pass.size()), nullptr, nullptr);
    const QByteArray pem = bioBytes(bio);
    BIO_free(bio);
    return pem;
}

}  // namespace zulvas_test

// The peer certificate store, the certificate and bundle checks, the PEM block merger and the secure file writes.
#include "admin/vyrn_tls_control.h"

#include "admin/vyrn_tls_openssl.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_save_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSaveFile>
#include <QtGlobal>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

using namespace vyrn_tls;

namespace
{

// Lower-case hex without separators, the form normalizeFingerprint also produces; empty when
// OpenSSL cannot compute the digest.
QString digestHex(X509* cert, const EVP_MD* md)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, md, digest, &length) != 1)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

QString asn1Text(const ASN1_STRING* value)
{
    unsigned char* utf8 = nullptr;
    // OpenSSL converts the string from its own ASN.1 type and allocates the buffer, which has to
    // go back through OPENSSL_free. A negative length means that nothing was converted.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return QString();
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

qint64 asn1Seconds(const ASN1_TIME* time)
{
    struct tm parts = {};
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return 0;
    // The broken-down time is in UTC, so timegm is needed; mktime would shift it by the local
    // zone. A result of 0 also stands for a missing or unreadable time.
    return qint64(timegm(&parts));
}

QString commonNames(X509* cert)
{
    QStringList names;
    X509_NAME* subject = X509_get_subject_name(cert);
    // Starting from -1 searches from the first entry, and passing the last index continues behind
    // it. A subject with the common names a and b gives "a, b".
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        names.append(asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
    }
    return names.join(QStringLiteral(", "));
}

QStringList subjectAltNames(X509* cert)
{
    QStringList dns;
    QStringList ips;
    // The decoded extension is a new object that this function must free. It is null when the
    // certificate has no such extension, and then the loop does not run.
    GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            dns.append(asn1Text(name->d.dNSName).trimmed());
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            const int length = ASN1_STRING_length(ip);
            const unsigned char* bytes = ASN1_STRING_get0_data(ip);
            QHostAddress address;
            if (length == 4) {
                // The IPv4 overload wants a host-order number, while the certificate stores the
                // bytes in network order: 192, 168, 0, 1 becomes 0xC0A80001.
                address.setAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 |
                                   quint32(bytes[3]));
            } else if (length == 16) {
                address.setAddress(bytes);
            }
            // An address of any other length was never set, so it is still null and is left out.
            if (!address.isNull())
                ips.append(address.toString());
        }
    }
    GENERAL_NAMES_free(names);
    QStringList out;
    for (const QString& name : dns + ips) {
        // DNS names come before addresses, and the first spelling is kept: with A.example and
        // a.example only A.example remains.
        if (name.isEmpty() || out.contains(name, Qt::CaseInsensitive))
            continue;
        out.append(name);
    }
    return out;
}

// checkTlsCertificate calls this after its last check, so a failed check leaves the caller's
// summary as it was.
void fillSummary(X509* cert, TlsCertificateSummary* summary)
{
    summary->fingerprintSha256 = digestHex(cert, EVP_sha256());
    summary->subject = commonNames(cert);
    summary->hostNames = subjectAltNames(cert);
    summary->effectiveAt = asn1Seconds(X509_get0_notBefore(cert));
    summary->expiresAt = asn1Seconds(X509_get0_notAfter(cert));
}

// This form lists the name parts in reverse: a subject stored as O=x, CN=y reads CN=y,O=x. Code
// that compares subjectDn has to use the same notation.
QString rfc2253Subject(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0)
        return QString();
    return QString::fromUtf8(memoryBioBytes(bio.get())).trimmed();
}

// Exactly one of cert and crl is expected to be set; cert wins when both are. Encoding the object
// again leaves out whatever text stood around its block, and out is extended only on success.
bool appendPem(X509* cert, X509_CRL* crl, QByteArray* out)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return false;
    const int written = cert ? PEM_write_bio_X509(bio.get(), cert) : PEM_write_bio_X509_CRL(bio.get(), crl);
    if (written != 1)
        return false;
    out->append(memoryBioBytes(bio.get()));
    return true;
}

// Creates every missing directory of the absolute path, each one owner-only: only the owner may list or enter a
// directory made for TLS material.
bool makeOwnerOnlyPath(const QString& dirPath)
{
    // Walks up to the nearest existing directory, prepending on the way so that parents get
    // created first. If only /a exists, /a/b/c gives /a/b, then /a/b/c.
    QStringList missing;
    QString at = QDir::cleanPath(dirPath);
    while (!QFileInfo::exists(at)) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        // At the root the parent is the path itself; without this stop the loop would never end.
        if (parent == at)
            return false;
        at = parent;
    }
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    for (const QString& dir : missing) {
        // Another writer may have made it a moment ago; what counts is that it is a directory now.
        if (!QDir().mkdir(dir, ownerOnly) && !QFileInfo(dir).isDir())
            return false;
    }
    return true;
}

// Accepts a leaf certificate followed by its CA certificates and CRLs. The leaf must pass
// checkTlsCertificate and then verify, with revocation checks, against a store built from the rest
// of the bundle. The output is filled only at the end.
bool validateBundle(const QByteArray& bundlePem, const QString& host, PeerMtlsBundle* bundle, QString* err)
{
    TlsCertificateSummary summary;
    // This check reads the first certificate of the text, the same one that becomes leaf below, so
    // the summary can be copied into the bundle later. It also bounds the size before the text is
    // parsed again.
    if (!checkTlsCertificate(bundlePem, host, false, nullptr, &summary, err))
        return false;

    BioPtr bio = memoryBio(bundlePem);
    if (!bio)
        return fail(err, "node_mtls_bundle_invalid");
    InfoStackPtr items(PEM_X509_INFO_read_bio(bio.get(), nullptr, refusePassphrase, nullptr));
    if (!items)
        return fail(err, "node_mtls_bundle_invalid");

    // leaf, chain and crls borrow their objects from items, so items has to live until the last
    // use of leaf at the end.
    X509* leaf = nullptr;
    QList<X509*> chain;
    QList<X509_CRL*> crls;
    QByteArray chainPem;
    QByteArray crlPem;
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items.get(), i);
        if (item->x509) {
            if (!leaf) {
                leaf = item->x509;
            } else {
                // Order matters: the first certificate is the leaf, and every later one must be a
                // CA. A second end-entity certificate therefore fails the whole bundle.
                if (X509_check_ca(item->x509) <= 0)
                    return fail(err, "node_mtls_bundle_non_ca_chain_certificate");
                chain.append(item->x509);
                if (!appendPem(item->x509, nullptr, &chainPem))
                    return fail(err, "node_mtls_bundle_invalid");
            }
        }
        if (item->crl) {
            crls.append(item->crl);
            if (!appendPem(nullptr, item->crl, &crlPem))
                return fail(err, "node_mtls_bundle_invalid");
        }
    }
    // The smallest accepted bundle is one non-CA leaf, one CA certificate and one CRL. A CA
    // certificate in first place is refused even when the rest is complete.
    if (!leaf || X509_check_ca(leaf) > 0 || chain.isEmpty() || crls.isEmpty())
        return fail(err, "node_mtls_bundle_chain_or_crl_required");

    StorePtr store(X509_STORE_new());
    if (!store)
        return fail(err, "node_mtls_bundle_validation_failed");
    for (X509* ca : chain) {
        if (X509_STORE_add_cert(store.get(), ca) != 1)
            return fail(err, "node_mtls_bundle_validation_failed");
    }
    for (X509_CRL* crl : crls) {
        if (X509_STORE_add_crl(store.get(), crl) != 1)
            return fail(err, "node_mtls_bundle_validation_failed");
    }
    // CRL_CHECK alone covers just the leaf; CRL_CHECK_ALL extends it to the whole chain, and has
    // no effect without the first flag. With leaf, intermediate and root, the bundle needs a CRL
    // from the intermediate and one from the root.
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1)
        return fail(err, "node_mtls_bundle_validation_failed");
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr) != 1)
        return fail(err, "node_mtls_bundle_validation_failed");
    if (X509_verify_cert(ctx.get()) != 1) {
        // Revocation gets its own error code, so a caller can tell it from a broken or incomplete
        // chain.
        if (X509_STORE_CTX_get_error(ctx.get()) == X509_V_ERR_CERT_REVOKED)
            return fail(err, "peer_tls_certificate_revoked");
        return fail(err, "node_mtls_bundle_validation_failed");
    }

    bundle->fingerprintSha256 = summary.fingerprintSha256;
    bundle->subject = summary.subject;
    bundle->hostNames = summary.hostNames;
    bundle->effectiveAt = summary.effectiveAt;
    bundle->expiresAt = summary.expiresAt;
    bundle->subjectDn = rfc2253Subject(leaf);
    bundle->fingerprintSha1 = digestHex(leaf, EVP_sha1());
    bundle->chainPem = chainPem;
    bundle->crlPem = crlPem;
    return true;
}

}  // namespace

namespace vyrn_tls
{

int refusePassphrase(char*, int, int, void*)
{
    // An encrypted PEM item fails to decode instead of asking the controlling terminal for a pass phrase.
    return -1;
}

// The BIO reads the caller's memory without copying it, so bytes must outlive the BIO and stay
// unchanged. The callers here check the size first, which keeps the cast to int in range.
BioPtr memoryBio(const QByteArray& bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

// OpenSSL keeps its errors in a queue per thread. Clearing it on every way out keeps leftovers,
// such as the end-of-input error of a PEM read, from being taken for the failure of a later call.
ErrorQueueGuard::~ErrorQueueGuard()
{
    ERR_clear_error();
}

}  // namespace vyrn_tls

// The previous certificate lies beside the current one: x.pem becomes x.previous.pem. A path with
// another ending keeps it and gets the suffix added.
QString previousPeerCertificatePath(const VyrnConfig& config, const QString& nodeId)
{
    QString path = peerCertificatePath(config, nodeId);
    if (path.endsWith(QStringLiteral(".pem")))
        path.chop(4);
    return path + QStringLiteral(".previous.pem");
}

// Stores the bytes as given; checking them is up to the caller.
bool writePeerCertificate(const VyrnConfig& config, const QString& nodeId, const QByteArray& pem, QString* err)
{
    return writeSecureFile(peerCertificatePath(config, nodeId), pem, err);
}

bool writePreviousPeerCertificate(const VyrnConfig& config, const QString& nodeId, const QByteArray& pem, QString* err)
{
    return writeSecureFile(previousPeerCertificatePath(config, nodeId), pem, err);
}

void removePeerCertificate(const VyrnConfig& config, const QString& nodeId)
{
    QFile::remove(peerCertificatePath(config, nodeId));
}

// The result of the removal is ignored, so a file that is already gone is no error.
void removePreviousPeerCertificate(const VyrnConfig& config, const QString& nodeId)
{
    QFile::remove(previousPeerCertificatePath(config, nodeId));
}

QJsonObject peerCertificateState(const VyrnConfig& config, const QString& nodeId)
{
    QJsonObject state{{QStringLiteral("hasPreviousCertificate"), false}};
    const QString path = previousPeerCertificatePath(config, nodeId);
    QByteArray pem;
    QString err;
    if (!readNodeMtlsFile(path, &pem, &err)) {
        // A missing file and an unreadable one differ here: the first returns
        // hasPreviousCertificate false alone, the second adds previousCertificateValid false and
        // the reason.
        if (QFileInfo::exists(path)) {
            state.insert(QStringLiteral("previousCertificateValid"), false);
            state.insert(QStringLiteral("previousCertificateReason"), err);
        }
        return state;
    }
    state.insert(QStringLiteral("hasPreviousCertificate"), true);
    PeerMtlsBundle bundle;
    // The empty host skips the name match; validity dates, chain and revocation are still checked,
    // so a stored bundle can turn invalid as time passes.
    if (!validatePeerMtlsBundle(pem, QString(), &bundle, &err)) {
        state.insert(QStringLiteral("previousCertificateValid"), false);
        state.insert(QStringLiteral("previousCertificateReason"), err);
        return state;
    }
    TlsCertificateSummary summary{bundle.fingerprintSha256, bundle.subject, bundle.hostNames, bundle.effectiveAt,
                                  bundle.expiresAt};
    state.insert(QStringLiteral("previousCertificateValid"), true);
    state.insert(QStringLiteral("previousCertFingerprint"), bundle.fingerprintSha256);
    state.insert(QStringLiteral("previousCertificate"), certificateSummaryJson(summary));
    return state;
}

// The checks stop at the first failure, so err names the earliest one: size, decoding, validity
// period, self-signed, key match, host. A null privateKey or an empty host skips its check.
bool checkTlsCertificate(const QByteArray& certificatePem, const QString& host, bool rejectSelfSigned,
                         EVP_PKEY* privateKey, TlsCertificateSummary* summary, QString* err)
{
    ErrorQueueGuard clearErrors;
    if (certificatePem.isEmpty() || certificatePem.size() > kTlsPemMaxBytes)
        return fail(err, "tls_certificate_size_invalid");
    BioPtr bio = memoryBio(certificatePem);
    X509Ptr cert(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr);
    if (!cert)
        return fail(err, "tls_certificate_invalid");
    // X509_cmp_current_time gives 1 for a time in the future and -1 for one that is past or
    // exactly now. A certificate thus counts from its first second and is expired at notAfter
    // itself.
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) > 0)
        return fail(err, "tls_certificate_not_yet_valid");
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0)
        return fail(err, "tls_certificate_expired");
    EvpKeyPtr publicKey(X509_get_pubkey(cert.get()));
    if (!publicKey)
        return fail(err, "tls_certificate_invalid");
    // Matching issuer and subject data is not enough, since a CA can issue under its own name with
    // another key. Only a signature that verifies with the certificate's own public key makes it
    // self-signed.
    if (rejectSelfSigned && X509_check_issued(cert.get(), cert.get()) == X509_V_OK &&
        X509_verify(cert.get(), publicKey.get()) == 1) {
        return fail(err, "tls_certificate_self_signed");
    }
    if (privateKey && X509_check_private_key(cert.get(), privateKey) != 1)
        return fail(err, "tls_private_key_mismatch");
    if (!host.isEmpty()) {
        const QByteArray hostBytes = host.toUtf8();
        int matched = 0;
        // An address literal is compared with the IP entries of the certificate, any other text as
        // a DNS name. The flag refuses wildcards inside a label, so *.example.com can match but
        // w*.example.com cannot.
        if (QHostAddress().setAddress(host)) {
            matched = X509_check_ip_asc(cert.get(), hostBytes.constData(), 0);
        } else {
            matched = X509_check_host(cert.get(), hostBytes.constData(), size_t(hostBytes.size()),
                                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
        }
        // Both functions return 0 for no match and negative values for errors, so anything but 1
        // is a refusal.
        if (matched != 1)
            return fail(err, "tls_certificate_host_mismatch");
    }
    // The summary describes the certificate just checked: the first one of the text.
    if (summary)
        fillSummary(cert.get(), summary);
    return true;
}

bool checkWebTlsIdentity(const QByteArray& certificatePem, const QByteArray& privateKeyPem,
                         TlsCertificateSummary* summary, QString* err)
{
    ErrorQueueGuard clearErrors;
    if (privateKeyPem.isEmpty() || privateKeyPem.size() > kTlsPemMaxBytes)
        return fail(err, "tls_private_key_size_invalid");
    BioPtr bio = memoryBio(privateKeyPem);
    EvpKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr);
    if (!key)
        return fail(err, "tls_private_key_invalid");
    // The host name check below needs a summary even when the caller wants none.
    TlsCertificateSummary local;
    TlsCertificateSummary* out = summary ? summary : &local;
    if (!checkTlsCertificate(certificatePem, QString(), true, key.get(), out, err))
        return false;
    // hostNames holds DNS names and IP addresses alike, so a certificate with only an IP entry
    // passes. At this point a caller's summary is already filled, even if the call fails here.
    if (out->hostNames.isEmpty())
        return fail(err, "tls_certificate_san_required");
    return true;
}

// Unlike checkWebTlsIdentity, this accepts a self-signed certificate and does not require
// alternative names.
bool checkPeerCertificate(const QByteArray& certificatePem, const QString& host, TlsCertificateSummary* summary,
                          QString* err)
{
    return checkTlsCertificate(certificatePem, host.trimmed(), false, nullptr, summary, err);
}

bool validatePeerMtlsBundle(const QByteArray& bundlePem, const QString& host, PeerMtlsBundle* bundle, QString* err)
{
    ErrorQueueGuard clearErrors;
    // The caller's bundle is emptied first and set only after success, so a failure never leaves
    // old or half-filled data in it.
    PeerMtlsBundle scratch;
    PeerMtlsBundle* out = bundle ? bundle : &scratch;
    *out = PeerMtlsBundle();
    if (bundlePem.isEmpty() || bundlePem.size() > kTlsPemMaxBytes)
        return fail(err, "node_mtls_bundle_size_invalid");
    // Searching for the tail of the marker also finds variants such as RSA PRIVATE KEY and
    // ENCRYPTED PRIVATE KEY. It runs before any parsing, so a bundle with a key is refused
    // whatever else it holds.
    if (bundlePem.contains("PRIVATE KEY-----"))
        return fail(err, "node_mtls_bundle_private_key_forbidden");
    PeerMtlsBundle result;
    if (!validateBundle(bundlePem, host, &result, err))
        return false;
    *out = result;
    return true;
}

// Same rules as validatePeerMtlsBundle, but the host is trimmed first and the result is cut down
// to the summary fields.
bool checkPeerMtlsBundle(const QByteArray& bundlePem, const QString& host, TlsCertificateSummary* summary, QString* err)
{
    PeerMtlsBundle bundle;
    if (!validatePeerMtlsBundle(bundlePem, host.trimmed(), &bundle, err))
        return false;
    if (summary)
        *summary = TlsCertificateSummary{bundle.fingerprintSha256, bundle.subject, bundle.hostNames, bundle.effectiveAt,
                                         bundle.expiresAt};
    return true;
}

// Collects the blocks of one label and skips those already in seen. Sharing seen between calls
// merges several sources without repeats. True means that a block was found, even if all were
// duplicates.
bool splitPemBlocks(const QByteArray& source, const QString& label, QSet<QByteArray>* seen, QByteArray* output)
{
    const QByteArray begin = "-----BEGIN " + label.toLatin1() + "-----";
    const QByteArray end = "-----END " + label.toLatin1() + "-----";
    bool found = false;
    qsizetype from = 0;
    while (true) {
        const qsizetype start = source.indexOf(begin, from);
        if (start < 0)
            break;
        const qsizetype stop = source.indexOf(end, start + begin.size());
        // A BEGIN without its END fails the call, but blocks found before it are already in output
        // and seen, so the caller must discard both.
        if (stop < 0)
            return false;
        const qsizetype after = stop + end.size();
        // The newline keeps appended blocks apart, so the next BEGIN starts on its own line.
        // Duplicates are recognized by the exact text of the block, not by the decoded
        // certificate.
        const QByteArray block = source.mid(start, after - start).trimmed() + '\n';
        const QByteArray digest = QCryptographicHash::hash(block, QCryptographicHash::Sha256);
        if (!seen->contains(digest)) {
            seen->insert(digest);
            output->append(block);
        }
        found = true;
        from = after;
    }
    return found;
}

// The two times go out as numbers in Unix seconds, where 0 stands for a time that could not be
// read.
QJsonObject certificateSummaryJson(const TlsCertificateSummary& summary)
{
    return QJsonObject{
        {QStringLiteral("fingerprintSha256"), summary.fingerprintSha256},
        {QStringLiteral("subject"), summary.subject},
        {QStringLiteral("hostNames"), QJsonArray::fromStringList(summary.hostNames)},
        {QStringLiteral("effectiveAt"), summary.effectiveAt},
        {QStringLiteral("expiresAt"), summary.expiresAt},
    };
}

// AB:CD:01 and abcd01 both become abcd01, the form digestHex writes, so fingerprints can be
// compared as plain text.
QString normalizeFingerprint(const QString& fingerprint)
{
    return fingerprint.trimmed().toLower().remove(QLatin1Char(':'));
}

// Replaces the file in one step: the data goes into a temporary file that takes the place of the
// target at commit. Until then, and after a failure before it, the old content stays readable
// under path.
bool writeSecureFile(const QString& path, const QByteArray& data, QString* err)
{
    const QFileInfo info(path);
    const QString dirPath = info.absolutePath();
    // Only missing directories are created owner-only; one that already exists keeps its
    // permissions.
    if (!QFileInfo::exists(dirPath) && !makeOwnerOnlyPath(dirPath))
        return fail(err, "tls_storage_unavailable");
    const QByteArray printable = QFile::encodeName(path);
    QSaveFile file(path);
    // With the fallback on, QSaveFile could write straight into the target when no temporary file
    // can be made, and an interrupted write would leave it cut off.
    file.setDirectWriteFallback(false);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("TLS secure storage open failed path=%s error=%s", printable.constData(),
                 qPrintable(file.errorString()));
        return fail(err, "tls_storage_write_failed");
    }
    // The temporary file is owner-only before the first byte lands in it.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        qWarning("TLS secure storage permission update failed path=%s error=%s", printable.constData(),
                 qPrintable(file.errorString()));
        file.cancelWriting();
        return fail(err, "tls_storage_write_failed");
    }
    // A short write counts as a failure too, and cancelWriting then drops the temporary file.
    if (file.write(data) != data.size()) {
        qWarning("TLS secure storage write failed path=%s error=%s", printable.constData(),
                 qPrintable(file.errorString()));
        file.cancelWriting();
        return fail(err, "tls_storage_write_failed");
    }
    if (!commitSaveFile(file)) {
        qWarning("TLS secure storage commit failed path=%s error=%s", printable.constData(),
                 qPrintable(file.errorString()));
        return fail(err, "tls_storage_write_failed");
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool writeSecureJson(const QString& path, const QJsonObject& object, QString* err)
{
    return writeSecureFile(path, QJsonDocument(object).toJson(QJsonDocument::Indented), err);
}

// A missing file is a success with existed false, which lets restoreFileSnapshot remove a file
// created since. After a false return, existed is true but content may be empty or partial, so
// that snapshot must not be restored.
bool readFileSnapshot(const QString& path, FileSnapshot* snapshot, QString* err)
{
    *snapshot = FileSnapshot();
    snapshot->existed = QFileInfo::exists(path);
    if (!snapshot->existed)
        return true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(err, "tls_storage_read_failed");
    snapshot->content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fail(err, "tls_storage_read_failed");
    return true;
}

void restoreFileSnapshot(const QString& path, const FileSnapshot& snapshot)
{
    if (!snapshot.existed) {
        QFile::remove(path);
        return;
    }
    // Going through writeSecureFile gives the restored file owner-only permissions, whatever it
    // had before.
    writeSecureFile(path, snapshot.content, nullptr);
}

bool readNodeMtlsFile(const QString& path, QByteArray* bytes, QString* err)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return fail(err, "node_mtls_storage_unavailable");
    const qint64 size = file.size();
    if (size < 1 || size > kTlsPemMaxBytes)
        return fail(err, "node_mtls_storage_unavailable");
    // Asking for one byte more than the limit reveals a file that grew after its size was taken:
    // the extra byte makes the content too long.
    QByteArray content = file.read(kTlsPemMaxBytes + 1);
    if (file.error() != QFileDevice::NoError || content.isEmpty() || content.size() > kTlsPemMaxBytes)
        return fail(err, "node_mtls_storage_unavailable");
    *bytes = content;
    return true;
}

QByteArray memoryBioBytes(BIO* bio)
{
    if (!bio)
        return QByteArray();
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length <= 0 || !data)
        return QByteArray();
    // The data still belongs to the BIO and goes away with it, so the bytes are copied here.
    return QByteArray(data, qsizetype(length));
}

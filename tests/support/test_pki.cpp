/*
 * Runs the openssl program as a child process to make keys, sign certificates and write revocation
 * lists, all as files in one directory. Every authority, the root included, has a folder of its
 * own with the configuration, index and number files that openssl works from. An authority
 * therefore has to be made before it can sign, revoke or write a list. The first failure leaves
 * its text in error_, and since nothing clears it, ok() stays false from then on even if later
 * steps succeed.
 */
#include "support/test_pki.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>

namespace zulvas_test {

namespace {

// An empty result stands both for an empty file and for one that cannot be opened.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The state folder of one authority: root "/tmp/pki" and name "ca" give "/tmp/pki/authority-ca".
QString authorityDir(const QString& root, const QString& name)
{
    return root + QStringLiteral("/authority-") + name;
}

}  // namespace

// Empty input is valid and leaves an empty file, since 0 bytes written equals a size of 0;
// writeAuthorityFiles makes the index that way.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

// All sources are read into memory before the target is opened, so an unreadable source leaves an
// existing target as it was.
bool concatenateFiles(const QStringList& sources, const QString& target)
{
    QByteArray all;
    for (const QString& source : sources) {
        QFile file(source);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        all += file.readAll();
    }
    return writeBytes(target, all);
}

// Makes the self-signed root key and certificate, then the files it needs to sign others. Each
// step returns early on failure with error_ set, so ok() has to be checked before the object is
// used.
TestPki::TestPki(const QString& dir) : dir_(dir)
{
    QDir().mkpath(dir_);
    if (!run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
              QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
              QStringLiteral("-keyout"), keyPath(QStringLiteral("ca")), QStringLiteral("-out"),
              dir_ + QStringLiteral("/ca.crt"), QStringLiteral("-days"), QStringLiteral("30"),
              QStringLiteral("-subj"), QStringLiteral("/CN=Test Root"), QStringLiteral("-addext"),
              QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
              QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}))
        return;
    // The root is its own whole chain, so its .pem equals its .crt. QFile::copy does not replace
    // an existing file, so a second object on a directory that already holds ca.pem fails here.
    if (!QFile::copy(dir_ + QStringLiteral("/ca.crt"), certPath(QStringLiteral("ca")))) {
        error_ = QStringLiteral("cannot copy the root certificate");
        return;
    }
    writeAuthorityFiles(QStringLiteral("ca"));
}

QString TestPki::certPath(const QString& name) const
{
    return dir_ + QLatin1Char('/') + name + QStringLiteral(".pem");
}

QString TestPki::keyPath(const QString& name) const
{
    return dir_ + QLatin1Char('/') + name + QStringLiteral(".key");
}

QString TestPki::authorityConfig(const QString& name) const
{
    return authorityDir(dir_, name) + QStringLiteral("/openssl.cnf");
}

// Lays out the folder that "openssl ca" needs. The configuration only names the authority's
// certificate and key, by the same paths that the constructor and addAuthority write to. Calling
// it again for the same name empties the index, and with it the record of what was issued and
// revoked.
bool TestPki::writeAuthorityFiles(const QString& name)
{
    const QString base = authorityDir(dir_, name);
    QDir().mkpath(base + QStringLiteral("/newcerts"));
    // Extensions in a request are ignored (copy_extensions = none), so a certificate gets just
    // those of the section picked with -extensions: "leaf" or "authority_ext". The alternative
    // names come from the environment, which lets one file serve every leaf. With unique_subject =
    // no, several certificates may carry the same subject.
    const QByteArray config = QByteArrayLiteral(
        "[ ca ]\n"
        "default_ca = authority\n"
        "[ authority ]\n"
        "dir = ") + QFile::encodeName(base) + QByteArrayLiteral("\n"
        "database = $dir/index.txt\n"
        "new_certs_dir = $dir/newcerts\n"
        "certificate = ") + QFile::encodeName(dir_ + QLatin1Char('/') + name + QStringLiteral(".crt")) +
        QByteArrayLiteral("\n"
        "private_key = ") + QFile::encodeName(keyPath(name)) + QByteArrayLiteral("\n"
        "serial = $dir/serial\n"
        "crlnumber = $dir/crlnumber\n"
        "default_md = sha256\n"
        "default_days = 30\n"
        "default_crl_days = 30\n"
        "policy = any_name\n"
        "unique_subject = no\n"
        "copy_extensions = none\n"
        "[ any_name ]\n"
        "commonName = supplied\n"
        "[ leaf ]\n"
        "basicConstraints = CA:FALSE\n"
        "keyUsage = digitalSignature, keyEncipherment\n"
        "extendedKeyUsage = serverAuth, clientAuth\n"
        "subjectAltName = $ENV::ZULVAS_TEST_SAN\n"
        "[ authority_ext ]\n"
        "basicConstraints = critical, CA:TRUE\n"
        "keyUsage = critical, keyCertSign, cRLSign\n");
    // The index starts empty because nothing has been issued. Both number files hold hexadecimal
    // text, so the first revocation list is numbered 0x1000; certificates get random serials
    // through -rand_serial instead.
    if (!writeBytes(base + QStringLiteral("/openssl.cnf"), config) ||
        !writeBytes(base + QStringLiteral("/index.txt"), QByteArray()) ||
        !writeBytes(base + QStringLiteral("/serial"), QByteArrayLiteral("1000\n")) ||
        !writeBytes(base + QStringLiteral("/crlnumber"), QByteArrayLiteral("1000\n"))) {
        error_ = QStringLiteral("cannot write the files of authority ") + name;
        return false;
    }
    return true;
}

// Runs openssl once and waits up to 60 seconds. A program that cannot be started, a timeout, a
// crash and a non-zero exit code all count as failure, and error_ then holds the arguments and
// whatever openssl wrote to standard error.
bool TestPki::run(const QStringList& args, const QByteArray& san)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // openssl expands $ENV:: references while it loads the configuration and rejects the file when
    // the variable is missing. It therefore needs a value for revocations and lists too, although
    // they use no alternative names.
    env.insert(QStringLiteral("ZULVAS_TEST_SAN"), san.isEmpty() ? QStringLiteral("DNS:unused") : QString::fromUtf8(san));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error_ = QStringLiteral("openssl %1 failed: %2")
                     .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

// Makes a key and request in one command, then has the issuer sign the request with the extensions
// of an authority. The issuer must already have its files, from the constructor or an earlier
// call. For "b" issued by "a", itself issued by "ca", b.pem holds b.crt followed by a.crt.
bool TestPki::addAuthority(const QString& name, const QString& issuer)
{
    const QString csr = dir_ + QLatin1Char('/') + name + QStringLiteral(".csr");
    const QString crt = dir_ + QLatin1Char('/') + name + QStringLiteral(".crt");
    if (!run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
              QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
              QStringLiteral("-keyout"), keyPath(name), QStringLiteral("-out"), csr, QStringLiteral("-subj"),
              QStringLiteral("/CN=") + name}) ||
        !run({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"), QStringLiteral("-rand_serial"),
              QStringLiteral("-config"), authorityConfig(issuer), QStringLiteral("-extensions"),
              QStringLiteral("authority_ext"),
              QStringLiteral("-in"), csr, QStringLiteral("-out"), crt}))
        return false;
    // The authority's chain file: itself, then its issuer's chain without the root.
    QStringList parts{crt};
    if (issuer != QLatin1String("ca"))
        parts << certPath(issuer);
    if (!concatenateFiles(parts, certPath(name))) {
        error_ = QStringLiteral("cannot write the chain of ") + name;
        return false;
    }
    // Comes last, and makes the new authority usable as an issuer for further calls.
    return writeAuthorityFiles(name);
}

bool TestPki::issue(const QString& name, const QString& commonName, const QStringList& san, Key key,
                    const QString& issuer)
{
    const QString csr = dir_ + QLatin1Char('/') + name + QStringLiteral(".csr");
    const QString crt = dir_ + QLatin1Char('/') + name + QStringLiteral(".crt");
    const QStringList keyArgs = key == Key::Rsa
        ? QStringList{QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"),
                      keyPath(name)}
        : QStringList{QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-out"),
                      keyPath(name)};
    if (!run(keyArgs) ||
        !run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), keyPath(name),
              QStringLiteral("-out"), csr, QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName}) ||
        !run({QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-notext"), QStringLiteral("-rand_serial"),
              QStringLiteral("-config"), authorityConfig(issuer), QStringLiteral("-extensions"), QStringLiteral("leaf"),
              QStringLiteral("-in"), csr, QStringLiteral("-out"), crt},
             san.join(QLatin1Char(',')).toUtf8()))
        return false;
    QStringList parts{crt};
    // An intermediate's .pem already holds its own chain, so adding that one file covers any
    // depth. The root is left out because a peer must already have it to trust the chain.
    if (issuer != QLatin1String("ca"))
        parts << certPath(issuer);
    if (!concatenateFiles(parts, certPath(name))) {
        error_ = QStringLiteral("cannot write the chain of ") + name;
        return false;
    }
    return true;
}

// Marks the certificate as revoked in the issuer's index, from which writeCrl later builds its
// list. The .crt is used because it holds this one certificate without its chain. openssl refuses
// to revoke a certificate twice, so a second call returns false and sets error_.
bool TestPki::revoke(const QString& name, const QString& issuer)
{
    return run({QStringLiteral("ca"), QStringLiteral("-config"), authorityConfig(issuer), QStringLiteral("-revoke"),
                dir_ + QLatin1Char('/') + name + QStringLiteral(".crt")});
}

// The list covers what the issuer's index holds as revoked at this moment, so a revocation made
// later needs another call. Without other options in `extra` it is valid for 30 days, from
// default_crl_days.
QString TestPki::writeCrl(const QString& issuer, const QString& file, const QStringList& extra)
{
    const QString path = dir_ + QLatin1Char('/') + file;
    if (!run(QStringList{QStringLiteral("ca"), QStringLiteral("-config"), authorityConfig(issuer),
                         QStringLiteral("-gencrl"), QStringLiteral("-out"), path} +
             extra))
        return {};
    return path;
}

// The encrypted copy is made on the first call and reused afterwards. The plain key must already
// exist, which means that issue() or addAuthority() has run for this name.
QString TestPki::encryptedKeyPath(const QString& name)
{
    const QString path = dir_ + QLatin1Char('/') + name + QStringLiteral(".encrypted.key");
    if (!QFile::exists(path) &&
        !run({QStringLiteral("pkey"), QStringLiteral("-in"), keyPath(name), QStringLiteral("-aes256"),
              QStringLiteral("-passout"), QStringLiteral("pass:secret"), QStringLiteral("-out"), path}))
        return {};
    return path;
}

// Reads the .crt and not the .pem, which may also hold intermediates.
QByteArray TestPki::certPem(const QString& name) const
{
    return readAll(dir_ + QLatin1Char('/') + name + QStringLiteral(".crt"));
}

// Empty when the certificate file is missing or holds no PEM certificate, because the parsed list
// is then empty.
QString TestPki::sha1(const QString& name) const
{
    const QList<QSslCertificate> certs = QSslCertificate::fromData(certPem(name), QSsl::Pem);
    return certs.isEmpty() ? QString() : QString::fromLatin1(certs.first().digest(QCryptographicHash::Sha1).toHex());
}

QString TestPki::sha256(const QString& name) const
{
    const QList<QSslCertificate> certs = QSslCertificate::fromData(certPem(name), QSsl::Pem);
    return certs.isEmpty() ? QString()
                           : QString::fromLatin1(certs.first().digest(QCryptographicHash::Sha256).toHex());
}

}  // namespace zulvas_test

// A small certificate authority for tests, driven through the openssl command line: a root, optional intermediate
// authorities, leaf certificates (serverAuth and clientAuth, SAN DNS names and addresses), revocations and PEM
// revocation lists. Everything lives in one directory; names are plain file-name stems.
#pragma once

#include <QString>
#include <QStringList>

namespace zulvas_test {

class TestPki {
public:
    enum class Key { Rsa, Ec };

    // Creates the root authority "ca" in `dir`. ok() tells whether it worked; error() says why not.
    explicit TestPki(const QString& dir);

    bool ok() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }
    const QString& dir() const { return dir_; }

    // An intermediate authority `name` signed by `issuer`.
    bool addAuthority(const QString& name, const QString& issuer = QStringLiteral("ca"));
    // A leaf `name` with subject CN=`commonName`, the SAN entries ("DNS:node-b", "IP:127.0.0.1"), signed by
    // `issuer`; its certificate file also carries the issuing intermediates (never the root).
    bool issue(const QString& name, const QString& commonName, const QStringList& san, Key key = Key::Rsa,
               const QString& issuer = QStringLiteral("ca"));
    // Revokes `name` in the database of `issuer` (takes effect in the next list).
    bool revoke(const QString& name, const QString& issuer = QStringLiteral("ca"));
    // Writes the current revocation list of `issuer` to <dir>/<file>; answers the path or empty. `extra` goes to
    // `openssl ca -gencrl` as it is (say "-crl_nextupdate" and a time for a list that is out of date).
    QString writeCrl(const QString& issuer, const QString& file, const QStringList& extra = {});

    QString certPath(const QString& name) const;  // PEM: the certificate, then the intermediates up to the root
    QString keyPath(const QString& name) const;   // PEM private key, not encrypted
    // The same key encrypted with a pass phrase.
    QString encryptedKeyPath(const QString& name);

    // Lower-case hex fingerprints of the certificate's DER form.
    QString sha1(const QString& name) const;
    QString sha256(const QString& name) const;
    QByteArray certPem(const QString& name) const;  // the leaf alone

private:
    bool run(const QStringList& args, const QByteArray& extraEnv = {});
    bool writeAuthorityFiles(const QString& name);
    QString authorityConfig(const QString& name) const;

    QString dir_;
    QString error_;
};

// Concatenates files into `target`; false when one cannot be read or the target not written.
bool concatenateFiles(const QStringList& sources, const QString& target);
// Writes bytes into a file (replacing it).
bool writeBytes(const QString& path, const QByteArray& bytes);

}  // namespace zulvas_test

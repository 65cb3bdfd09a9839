// Test-only command line over the framed file format, so that tests and people can produce and
// read files byte for byte outside the server:
//   yvok_tool encrypt|decrypt --key-hex <96 hex digits> --frame-size <n> [--tee-lib <path>] <in> <out>
//   yvok_tool master-key <path>
// encrypt prints "<plain sha256> <cipher sha256>"; master-key loads or creates the master-key file
// and prints the SHA-256 of the key (never the key); failures print the error code on stderr, exit 1.
#include "core/vyrn_config.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"
#include "crypto/vyrn_yvok_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QStringList>

#include <cstdio>

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: yvok_tool encrypt|decrypt --key-hex <96 hex digits> --frame-size <n> "
                 "[--tee-lib <path>] <in> <out>\n       yvok_tool master-key <path>\n");
    return 2;
}

int fail(const QString& err)
{
    std::fprintf(stderr, "%s\n", qPrintable(err));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst();
    if (command == QLatin1String("master-key") && args.size() == 1) {
        CryptoConfig crypto;
        crypto.bulkProvider = QStringLiteral("openssl");
        VyrnBulkCryptoProvider bulk;
        QString err;
        if (!bulk.load(crypto, &err))
            return fail(err);
        VyrnLocalKeyStore store(&bulk);
        SecureBytes key;
        if (!store.loadOrCreateMasterKey(args[0], &key, &err))
            return fail(err);
        std::printf("%s\n", QCryptographicHash::hash(key.bytes(), QCryptographicHash::Sha256).toHex().constData());
        return 0;
    }
    QByteArray keyHex;
    QString teeLib;
    int frameSize = 0;
    QStringList positional;
    while (!args.isEmpty()) {
        const QString a = args.takeFirst();
        if (a == QLatin1String("--key-hex") && !args.isEmpty())
            keyHex = args.takeFirst().toLatin1();
        else if (a == QLatin1String("--frame-size") && !args.isEmpty())
            frameSize = args.takeFirst().toInt();
        else if (a == QLatin1String("--tee-lib") && !args.isEmpty())
            teeLib = args.takeFirst();
        else if (a.startsWith(QLatin1String("--")))
            return usage();
        else
            positional << a;
    }
    if ((command != QLatin1String("encrypt") && command != QLatin1String("decrypt")) || positional.size() != 2)
        return usage();

    CryptoConfig crypto;
    crypto.bulkProvider = teeLib.isEmpty() ? QStringLiteral("openssl") : QStringLiteral("yvok");
    crypto.libPath = teeLib;
    VyrnBulkCryptoProvider bulk;
    QString err;
    if (!bulk.load(crypto, &err))
        return fail(err);
    SecureBytes key(QByteArray::fromHex(keyHex));
    secureWipe(keyHex);

    if (command == QLatin1String("encrypt")) {
        QString plainSha;
        QString cipherSha;
        if (!encryptFramedFile(&bulk, key, positional[0], positional[1], frameSize, &plainSha, &cipherSha, &err))
            return fail(err);
        std::printf("%s %s\n", qPrintable(plainSha), qPrintable(cipherSha));
        return 0;
    }
    QFile in(positional[0]);
    if (!in.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("crypto_cipher_open_failed:%1").arg(positional[0]));
    QFile out(positional[1]);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("crypto_plain_tmp_open_failed:%1").arg(positional[1]));
    if (!decryptFramedStream(&bulk, key, &in, &out, frameSize, &err)) {
        out.close();
        out.remove();
        return fail(err);
    }
    out.close();
    return 0;
}

// The PostgreSQL settings of the configuration: the libpq connection text, read by libpq's own quoting rules so
// that the server and libpq agree on every pair, and the password file. Reasons name keys and paths, never values:
// a mistyped text may hold a secret.
#include "core/vyrn_config.h"

#include "core/vyrn_error_kit.h"

#include <QFile>
#include <QSet>

#include <algorithm>

#include <sys/stat.h>

namespace {

// The keys libpq 15 knows (PQconndefaults); anything else is a typo libpq would refuse only at the first connection.
const QSet<QString>& libpqKeys()
{
    // Built once, on the first call, and shared by later ones. Matching is case-sensitive, so
    // "Host" counts as unknown.
    static const QSet<QString> keys{
        QStringLiteral("host"),          QStringLiteral("hostaddr"),
        QStringLiteral("port"),          QStringLiteral("dbname"),
        QStringLiteral("user"),          QStringLiteral("password"),
        QStringLiteral("passfile"),      QStringLiteral("service"),
        QStringLiteral("channel_binding"), QStringLiteral("connect_timeout"),
        QStringLiteral("client_encoding"), QStringLiteral("options"),
        QStringLiteral("application_name"), QStringLiteral("fallback_application_name"),
        QStringLiteral("keepalives"),    QStringLiteral("keepalives_idle"),
        QStringLiteral("keepalives_interval"), QStringLiteral("keepalives_count"),
        QStringLiteral("tcp_user_timeout"), QStringLiteral("sslmode"),
        QStringLiteral("sslcompression"), QStringLiteral("sslcert"),
        QStringLiteral("sslkey"),        QStringLiteral("sslpassword"),
        QStringLiteral("sslrootcert"),   QStringLiteral("sslcrl"),
        QStringLiteral("sslcrldir"),     QStringLiteral("sslsni"),
        QStringLiteral("requirepeer"),   QStringLiteral("ssl_min_protocol_version"),
        QStringLiteral("ssl_max_protocol_version"), QStringLiteral("gssencmode"),
        QStringLiteral("krbsrvname"),    QStringLiteral("gsslib"),
        QStringLiteral("replication"),   QStringLiteral("target_session_attrs"),
    };
    return keys;
}

// Keys the server refuses although libpq knows them, with the reason.
QString refusedKeyReason(const QString& key)
{
    if (key == QLatin1String("password") || key == QLatin1String("sslpassword"))
        return QStringLiteral("key \"%1\" is not allowed here: put the password in database.postgresql.passwordFile")
            .arg(key);
    if (key == QLatin1String("replication"))
        return QStringLiteral("key \"replication\" is not allowed: the server needs a normal connection");
    if (key == QLatin1String("client_encoding"))
        return QStringLiteral("key \"client_encoding\" is not allowed: the server speaks UTF-8");
    // An empty reason means the key is allowed; the parser tests for exactly that.
    return QString();
}

// Qt's driver hands host, dbname and user to libpq quoted; every other pair goes into its option text, where it
// turns each ';' into a blank.
bool passedQuotedByDriver(const QString& key)
{
    return key == QLatin1String("host") || key == QLatin1String("dbname") || key == QLatin1String("user");
}

bool reason(QString* err, const QString& text)
{
    return fail(err, QStringLiteral("bad_database_postgresql_connection:") + text);
}

}  // namespace

// Walks the text once with index i and collects pairs in text order. *options is written only
// after the last check, so a refused text leaves it untouched.
bool parsePostgresConnection(const QString& text, QList<PostgresConnectionOption>* options, QString* err)
{
    QList<PostgresConnectionOption> out;
    QSet<QString> seen;
    const qsizetype n = text.size();
    qsizetype i = 0;
    auto skipSpace = [&] {
        while (i < n && text.at(i).isSpace())
            ++i;
    };
    // This has to come before the loop: a URI without "=" would be read there as one long key, and
    // the "missing" reason would repeat it whole, with any password in it.
    if (text.trimmed().startsWith(QLatin1String("postgres://")) ||
        text.trimmed().startsWith(QLatin1String("postgresql://")))
        return reason(err, QStringLiteral("a URI is not read here: write key=value pairs"));
    for (skipSpace(); i < n; skipSpace()) {
        const qsizetype keyStart = i;
        // A key ends at "=" or at a blank, and blanks around "=" are skipped, so "port = 5432"
        // reads like "port=5432".
        while (i < n && text.at(i) != QLatin1Char('=') && !text.at(i).isSpace())
            ++i;
        const QString key = text.mid(keyStart, i - keyStart);
        skipSpace();
        if (i >= n || text.at(i) != QLatin1Char('='))
            return reason(err, QStringLiteral("missing \"=\" after \"%1\"").arg(key));
        if (key.isEmpty())
            return reason(err, QStringLiteral("a pair without a key"));
        ++i;
        // An empty value before another pair must be written as ''. In "user= dbname=x" the blank
        // is skipped and user gets the value "dbname=x".
        skipSpace();
        QString value;
        if (i < n && text.at(i) == QLatin1Char('\'')) {
            ++i;
            // Tells a closing quote from the end of the text, since both end the loop below.
            bool closed = false;
            while (i < n) {
                const QChar c = text.at(i++);
                if (c == QLatin1Char('\\')) {
                    // A backslash makes the next character literal, so 'it\'s' gives it's and the
                    // inner quote does not close the value.
                    if (i < n)
                        value.append(text.at(i++));
                } else if (c == QLatin1Char('\'')) {
                    closed = true;
                    break;
                } else {
                    value.append(c);
                }
            }
            if (!closed)
                return reason(err, QStringLiteral("the quoted value of \"%1\" does not end").arg(key));
        } else {
            while (i < n && !text.at(i).isSpace()) {
                const QChar c = text.at(i++);
                if (c == QLatin1Char('\\')) {
                    if (i < n)
                        value.append(text.at(i++));
                } else {
                    value.append(c);
                }
            }
        }
        // The key is judged only after its value has been read, so an unclosed quote is reported
        // before an unknown key.
        if (!libpqKeys().contains(key))
            return reason(err, QStringLiteral("unknown key \"%1\"").arg(key));
        const QString refused = refusedKeyReason(key);
        if (!refused.isEmpty())
            return reason(err, refused);
        if (seen.contains(key))
            return reason(err, QStringLiteral("key \"%1\" given twice").arg(key));
        // With options='-c a;b' the driver would pass on "-c a b", a changed value without any
        // error, so the pair is refused here.
        if (!passedQuotedByDriver(key) && value.contains(QLatin1Char(';')))
            return reason(err, QStringLiteral("the value of \"%1\" holds ';', which Qt's driver cannot pass").arg(key));
        seen.insert(key);
        // The value is stored without its quotes and escapes; code that builds a connection text
        // from it has to quote it again.
        out.append({key, value});
    }
    const auto dbname = std::find_if(out.cbegin(), out.cend(),
                                     [](const PostgresConnectionOption& o) { return o.key == QLatin1String("dbname"); });
    // An empty text or one of blanks only skips the loop and ends here too.
    if (dbname == out.cend() || dbname->value.isEmpty())
        return reason(err, QStringLiteral("no dbname"));
    // The loop does not look inside values, so dbname='dbname=x password=y' would otherwise carry
    // a refused key past the checks above.
    if (dbname->value.contains(QLatin1Char('=')) || dbname->value.contains(QLatin1String("://")))
        return reason(err, QStringLiteral("dbname must be a database name, not a connection text"));
    if (options)
        *options = out;
    return true;
}

bool checkPostgresPasswordFile(const QString& path, QString* err)
{
    // A relative path would depend on the working directory of the process. An empty path fails
    // here as well.
    if (!path.startsWith(QLatin1Char('/')))
        return fail(err, QStringLiteral("database_postgresql_password_file_not_absolute:") + path);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes and the mode tested below is
    // that of its target.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(err, QStringLiteral("database_postgresql_password_file_missing:") + path);
    // One group or other bit is enough to fail: 0600 and 0400 pass, 0640 does not. The mask 07777
    // drops the file type bits, so the reason shows "0640".
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(err, QStringLiteral("database_postgresql_password_file_mode:%1 is mode %2; it must be readable "
                                        "by its owner only (chmod 0600)")
                             .arg(path)
                             .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    return true;
}

bool readPostgresPasswordFile(const QString& path, QByteArray* password, QString* err)
{
    if (!checkPostgresPasswordFile(path, err))
        return false;
    QFile file(path);
    // The check above reads only the file's metadata, so opening can still fail, for instance when
    // another user owns the file.
    if (!file.open(QIODevice::ReadOnly))
        return fail(err, QStringLiteral("database_postgresql_password_file_missing:") + path);
    // Only the first line counts, up to 64 KiB; further lines are ignored.
    QByteArray line = file.readLine(64 * 1024);
    // Strips line ends of either style, "pw\r\n" to "pw", but keeps trailing blanks, which may
    // belong to the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        return fail(err, QStringLiteral("database_postgresql_password_file_empty:") + path);
    if (password)
        *password = line;
    return true;
}

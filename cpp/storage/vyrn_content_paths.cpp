/*
 * Brings locator text to one spelling and decides containment on that spelling. Both sides of a
 * containment test go through absoluteCleanPath before isPathUnderRoot compares prefixes, and
 * relativePathInsideRoot runs that test before it computes a remainder. The digest uses the same
 * cleaners, so spellings that clean to the same text hash alike. No state is kept here.
 */
#include "storage/vyrn_content_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

namespace {

QString withForwardSeparators(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return text;
}

}  // namespace

QString normalizeRelativePath(const QString& text)
{
    QString path = withForwardSeparators(text.trimmed());
    qsizetype start = 0;
    while (start < path.size() && path.at(start) == QLatin1Char('/'))
        ++start;
    // The leading slashes go first, then the rest is cleaned: "//a/./b/" is cut to "a/./b/" and
    // becomes "a/b".
    path = path.mid(start);
    if (path.isEmpty())
        return QString();
    path = QDir::cleanPath(path);
    if (path == QLatin1String("."))
        return QString();
    return path;
}

QString cleanPathText(const QString& text)
{
    if (text.trimmed().isEmpty())
        return QString();
    return QDir::cleanPath(withForwardSeparators(text));
}

QString absoluteCleanPath(const QString& path)
{
    const QString cleaned = cleanPathText(path);
    if (cleaned.isEmpty())
        return QString();
    return cleanPathText(QFileInfo(cleaned).absoluteFilePath());
}

bool isPathUnderRoot(const QString& path, const QString& root)
{
    if (root.isEmpty())
        return false;
    // The closing slash keeps out siblings that share a prefix: with root "/srv/a", the path
    // "/srv/ab/x" does not start with "/srv/a/".
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix, Qt::CaseSensitive);
}

bool isPathInsideRoot(const QString& candidate, const QString& root)
{
    const QString path = absoluteCleanPath(candidate);
    const QString base = absoluteCleanPath(root);
    // The equality test matters for the base "/": its prefix is "/" itself, which the root would
    // match.
    if (path.isEmpty() || base.isEmpty() || path == base)
        return false;
    if (!isPathUnderRoot(path, base))
        return false;
    // Symbolic links may lead out of the root; only paths that exist have a canonical form to compare.
    const QString canonicalPath = QFileInfo(path).canonicalFilePath();
    const QString canonicalBase = QFileInfo(base).canonicalFilePath();
    if (canonicalPath.isEmpty() || canonicalBase.isEmpty())
        return true;
    return canonicalPath != canonicalBase && isPathUnderRoot(canonicalPath, canonicalBase);
}

QString relativePathInsideRoot(const QString& candidate, const QString& root)
{
    if (!isPathInsideRoot(candidate, root))
        return QString();
    return normalizeRelativePath(QDir(absoluteCleanPath(root)).relativeFilePath(absoluteCleanPath(candidate)));
}

QString artifactLocatorDigestOf(const QString& type, const QString& relativePath, const QString& externalPath,
                                const QString& volumeRole, const QString& accounting)
{
    // The order of the fields, the line feeds and the cleaning are all part of the digest; a
    // change to any of them makes earlier digests stop matching.
    const QString text = type + QLatin1Char('\n') + normalizeRelativePath(relativePath) + QLatin1Char('\n') +
                         cleanPathText(externalPath) + QLatin1Char('\n') + volumeRole + QLatin1Char('\n') + accounting;
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

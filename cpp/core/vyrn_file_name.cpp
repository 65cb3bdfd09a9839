#include "core/vyrn_file_name.h"

#include <QStringView>

namespace
{

// Characters that would let a name reach outside its directory, split a header or log line, hide part of itself
// or show itself in another order than it is stored (a ".exe" made to read as ".txt", two names a recipient cannot
// tell apart).
bool isRefusedCodePoint(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))  // C0 controls, DEL and the C1 controls
        return true;
    if (c == U'/' || c == U'\\')
        return true;
    if (c == 0x061C || c == 0xFEFF)  // Arabic letter mark, byte-order mark (zero-width no-break space)
        return true;
    if (c >= 0x200B && c <= 0x200F)  // zero-width space, joiners, left-to-right and right-to-left marks
        return true;
    if (c == 0x2028 || c == 0x2029)  // line and paragraph separators
        return true;
    if (c >= 0x202A && c <= 0x202E)  // embeddings and overrides
        return true;
    if (c >= 0x2060 && c <= 0x2064)  // word joiner and the invisible operators
        return true;
    return c >= 0x2066 && c <= 0x2069;  // isolates
}

// Which kind of character a refused code point is, for the refusal's detail.
QString refusedCodePointDetail(char32_t c)
{
    const QString at =
        QStringLiteral("U+") + QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0'));
    if (c == U'/' || c == U'\\')
        return QStringLiteral("holds a path separator ('/' or '\\')");
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return QStringLiteral("holds a control character (%1)").arg(at);
    if (c == 0x2028 || c == 0x2029)
        return QStringLiteral("holds a line or paragraph separator (%1)").arg(at);
    return QStringLiteral("holds an invisible or bidirectional mark (%1)").arg(at);
}

// The first refused code point of a name, as its detail; empty when it holds none.
QString refusedCodePointIn(const QString& name)
{
    const QChar* p = name.constData();
    const qsizetype n = name.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = p[i].unicode();
        char32_t c = u;
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(p[i + 1].unicode())) {
            c = QChar::surrogateToUcs4(u, p[i + 1].unicode());
            ++i;
        }
        if (isRefusedCodePoint(c))
            return refusedCodePointDetail(c);
    }
    return {};
}

bool isDotName(const QString& trimmed)
{
    return trimmed == QLatin1String(".") || trimmed == QLatin1String("..");
}

thread_local QString t_lastFileNameRefusal;

}  // namespace

QString fileNameRefusalDetail(const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("the name is empty or only blanks");
    if (isDotName(trimmed))
        return QStringLiteral("the name is \".\" or \"..\", which names a folder");
    qint64 utf8Bytes = 0;
    const QChar* p = name.constData();
    const qsizetype n = name.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = p[i].unicode();
        char32_t c = u;
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= n || !QChar::isLowSurrogate(p[i + 1].unicode()))
                return QStringLiteral("the name is not valid Unicode (a lone surrogate)");
            c = QChar::surrogateToUcs4(u, p[i + 1].unicode());
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            return QStringLiteral("the name is not valid Unicode (a lone surrogate)");
        }
        if (isRefusedCodePoint(c))
            return QStringLiteral("the name ") + refusedCodePointDetail(c);
        utf8Bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    // Blanks at either end and a dot at the end are dropped by Windows when the file is saved and are easy to miss
    // on screen: two names that look alike, or a file that arrives under another name than the one approved.
    if (name.front().isSpace())
        return QStringLiteral("the name starts with a blank");
    if (name.back().isSpace())
        return QStringLiteral("the name ends with a blank");
    if (name.back() == QLatin1Char('.'))
        return QStringLiteral("the name ends with a dot");
    if (utf8Bytes > kMaxFileNameBytes)
        return QStringLiteral("the name is %1 bytes of UTF-8, more than %2").arg(utf8Bytes).arg(kMaxFileNameBytes);
    // The name is stored as given; what it shows once composed is held to the same rule.
    const QString composed = name.normalized(QString::NormalizationForm_C);
    if (composed != name) {
        if (isDotName(composed.trimmed()))
            return QStringLiteral("the name, once composed (NFC), is \".\" or \"..\", which names a folder");
        if (const QString held = refusedCodePointIn(composed); !held.isEmpty())
            return QStringLiteral("the name, once composed (NFC), ") + held;
    }
    return {};
}

bool isAcceptableFileName(const QString& name)
{
    return fileNameRefusalDetail(name).isEmpty();
}

QString refuseFileName(const QString& name)
{
    t_lastFileNameRefusal = fileNameRefusalDetail(name);
    return QStringLiteral("bad_file_name");
}

QString takeFileNameRefusalDetail()
{
    QString detail;
    detail.swap(t_lastFileNameRefusal);
    return detail;
}

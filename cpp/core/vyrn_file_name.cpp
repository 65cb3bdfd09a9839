#include "core/vyrn_file_name.h"

#include <QStringView>

namespace
{

// Characters that would let a name reach outside its directory, split a header or log line, or show itself in
// another order than it is stored (a ".exe" made to read as ".txt").
bool isRefusedCodePoint(char32_t c)
{
    if (c < 0x20 || c == 0x7F)
        return true;
    if (c == U'/' || c == U'\\')
        return true;
    if (c >= 0x202A && c <= 0x202E)
        return true;
    return c >= 0x2066 && c <= 0x2069;
}

}  // namespace

bool isAcceptableFileName(const QString& name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String(".."))
        return false;
    qint64 utf8Bytes = 0;
    const QChar* p = name.constData();
    const qsizetype n = name.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = p[i].unicode();
        char32_t c = u;
        if (QChar::isHighSurrogate(u)) {
            if (i + 1 >= n || !QChar::isLowSurrogate(p[i + 1].unicode()))
                return false;
            c = QChar::surrogateToUcs4(u, p[i + 1].unicode());
            ++i;
        } else if (QChar::isLowSurrogate(u)) {
            return false;
        }
        if (isRefusedCodePoint(c))
            return false;
        utf8Bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (utf8Bytes > kMaxFileNameBytes)
            return false;
    }
    return true;
}

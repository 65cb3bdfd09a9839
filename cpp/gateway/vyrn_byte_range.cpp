/*
 * Turns the text of a Range header into an offset and a length inside a file of known size, and
 * builds the refusal and the Content-Range value that go with it. The functions share no state: a
 * route parses first, answers byteRangeRefusal on false, and needs byteRangeContentRange only when
 * the parsed range is partial.
 */
#include "gateway/vyrn_byte_range.h"

#include "gateway/vyrn_stored_bytes_headers.h"

#include <QByteArray>

#include <algorithm>

bool parseSingleByteRange(const QString& rangeHeader, qint64 size, VyrnByteRange* range)
{
    if (size < 0)
        return false;
    const QString header = rangeHeader.trimmed();
    // Tested before the empty-file check below, so a plain request for a file of 0 bytes succeeds
    // with length 0.
    if (header.isEmpty()) {
        *range = VyrnByteRange{0, size, false};
        return true;
    }
    if (!header.startsWith(QLatin1String("bytes="), Qt::CaseInsensitive) || header.contains(QLatin1Char(',')))
        return false;
    const QString spec = header.mid(6).trimmed();
    if (spec.isEmpty() || !spec.contains(QLatin1Char('-')) || size <= 0)
        return false;
    // The first dash splits the text, so "-30" leaves the first part empty and is read as a
    // suffix.
    const qsizetype dash = spec.indexOf(QLatin1Char('-'));
    const QString firstText = spec.left(dash).trimmed();
    const QString lastText = spec.mid(dash + 1).trimmed();
    qint64 offset = 0;
    qint64 end = 0;
    bool ok = false;
    if (!firstText.isEmpty()) {
        const qint64 first = firstText.toLongLong(&ok);
        if (!ok || first < 0 || first >= size)
            return false;
        if (lastText.isEmpty()) {
            end = size - 1;
        } else {
            const qint64 last = lastText.toLongLong(&ok);
            if (!ok || last < first)
                return false;
            // Size 100 with "90-200": end becomes 99 and the length 10.
            end = std::min(last, size - 1);
        }
        offset = first;
    } else {
        const qint64 suffix = lastText.toLongLong(&ok);
        if (!ok || suffix <= 0)
            return false;
        // Size 100: "-30" gives offset 70, and "-500" is cut to 100 and gives offset 0.
        offset = size - std::min(suffix, size);
        end = size - 1;
    }
    *range = VyrnByteRange{offset, end - offset + 1, true};
    return true;
}

zhttp::HttpResponse byteRangeRefusal(qint64 size)
{
    zhttp::HttpResponse response(416);
    response.addHeader("Content-Range", "bytes */" + QByteArray::number(size));
    response.addHeader("Accept-Ranges", "bytes");
    response.addHeader("Cache-Control", "no-store");
    addStoredBytesHeaders(&response);
    return response;
}

QByteArray byteRangeContentRange(const VyrnByteRange& range, qint64 size)
{
    return QStringLiteral("bytes %1-%2/%3").arg(range.offset).arg(range.offset + range.length - 1).arg(size).toLatin1();
}

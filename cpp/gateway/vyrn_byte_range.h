// The one reading of a Range header for every byte road the server sends itself (archive records, export files,
// encrypted task files), and its refusal. One range is served; a list of ranges, another unit, a value that is not
// one range and a range no byte of the file satisfies are all refused alike with 416. Text only: it never opens
// the file it is told the size of.
#pragma once

#include "http/http_message.h"

#include <QString>
#include <QtGlobal>

// One byte range of a file. A blank header is the whole file, not partial.
struct VyrnByteRange {
    qint64 offset = 0;
    qint64 length = 0;
    bool partial = false;
};

// The range a Range header asks of a file of `size` bytes; false when it cannot be served (answer
// byteRangeRefusal). The header, trimmed, is blank (the whole file), or "bytes=" (any letter case) and one of
// "first-last", "first-" or "-suffix", each position a decimal 64-bit integer (blanks around it allowed): the first
// byte lies in the file, a last byte past the end is the end, a suffix is above 0. A comma anywhere, any range of an
// empty file and a negative size are refused.
bool parseSingleByteRange(const QString& rangeHeader, qint64 size, VyrnByteRange* range);

// The answer to a range that cannot be served, before any lease or rate lookup: 416 with "Content-Range:
// bytes */<size>", "Accept-Ranges: bytes", "Cache-Control: no-store", the stored-bytes headers and no body.
zhttp::HttpResponse byteRangeRefusal(qint64 size);
// The Content-Range value of a partial answer of a file of `size` bytes: "bytes <first>-<last>/<size>".
QByteArray byteRangeContentRange(const VyrnByteRange& range, qint64 size);

// Test data helpers shared by the suites that move files through the server and its front proxy.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace zulvas_test
{

// Deterministic bytes with no short period, so a shifted, repeated or truncated range never compares equal.
inline QByteArray patternBytes(qint64 size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 7 + i / 251) & 0xff);
    return bytes;
}

// A whole file's bytes, empty when it cannot be read.
inline QByteArray readWholeFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace zulvas_test

// SHA-256 of bytes held in memory, for hot paths that hash many short texts.
#pragma once

#include <QByteArray>

// Lower-case hex SHA-256 of data, through OpenSSL with the digest fetched once per process.
QByteArray vyrnSha256Hex(const QByteArray& data);

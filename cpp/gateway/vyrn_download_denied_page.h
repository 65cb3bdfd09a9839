// The small self-contained HTML page shown when a browser download is refused: the reason code
// picks one Chinese sentence, everything else on the page is fixed.
#pragma once

#include <QByteArray>
#include <QString>

// Only the part of the reason before its first ':' counts; compared case-sensitively.
QString downloadDeniedMessage(const QString& reason);
// The whole page as UTF-8; an empty reason is taken as "forbidden". Served as
// "text/html; charset=utf-8" with Cache-Control "no-store" and X-Content-Type-Options "nosniff".
QByteArray downloadDeniedPage(const QString& reason);

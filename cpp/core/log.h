// The process-wide logger: every Qt message (qDebug .. qFatal) becomes one detailed line in the
// rotated log file and a short, optionally coloured echo on standard error. Also home of
// jsonFileLoad, the one JSON file reader that logs its own failures through this logger.
#pragma once

#include <QtCore/qglobal.h>
#include <QtCore/qlogging.h>

class QString;
class QJsonObject;

// Installs logMessageHandler for the whole process. `baseName` names the log file
// ("<baseName>.log", rotated to "<baseName>-<utc time>-<n>.log"); an empty base name keeps the
// logger console-only. `rotateSize` is the size in bytes at which the file is rotated; 0 or less
// never rotates. Opens nothing: the file is opened by the first message.
void logInit(const QString& baseName, qint64 rotateSize);

// The installed handler; safe to call from any thread.
void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

// Whether console lines may carry ANSI colours: true when ConEmuANSI, MSYSTEM or WT_SESSION is
// set or standard output is a terminal. When it is not a terminal the line "_isatty" is written
// to standard output (scripts take a probe report as the last line of standard output).
bool consoleSupportsAnsiColour();

// Reads `path` as one JSON document into `out` and adds the member "jsonDir" (absolute folder of
// the file). A top-level array reads as an empty object. Answers 0 on success, 1 on failure; the
// reason is logged, never the file's content (configuration files hold secrets).
int jsonFileLoad(const QString& path, QJsonObject& out);

// Tests only: puts back the message handler that was active before logInit, closes the log file
// and forgets the base name, so one process can run several logger set-ups one after another.
// The rotation counter keeps counting.
void logResetForTests();

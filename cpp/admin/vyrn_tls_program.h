// One run of an outside program of the TLS control unit (node apply, identity control, web TLS apply): started
// directly without a shell, the start awaited at most min(limit, 5000) ms and the end at most the limit, killed
// and awaited 2000 ms more when it overruns. The output it keeps is bounded, so no program can grow the server's
// memory.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

struct TlsProgramRun {
    bool started = false;
    bool timedOut = false;
    bool normalExit = false;
    int exitCode = -1;
    bool inputShort = false;     // fewer bytes of standard input were taken than offered
    bool outputTooLong = false;  // standard output passed the limit; the program was killed
    QString startError;
    QByteArray output;  // at most keepBytes of it
};

struct TlsProgramOptions {
    int timeoutMs = 15000;
    bool mergeChannels = true;  // otherwise standard error goes to the null device
    bool writeInput = false;    // write `input`, then close standard input
    QByteArray input;
    qsizetype keepBytes = 4096;  // output beyond this is read and dropped
    qsizetype failBytes = -1;    // output beyond this kills the program (outputTooLong); -1: no limit
};

TlsProgramRun runTlsProgram(const QString& program, const QStringList& arguments, const TlsProgramOptions& options);

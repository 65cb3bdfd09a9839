/*
 * Runs an outside program to its end and returns what happened as flags instead of an error code.
 * The start is awaited first, then any input is written and standard input closed, and then a loop
 * alternates between waiting and draining output until the process ends. An overrun of time or
 * output kills the process and returns early, leaving normalExit false and exitCode at -1. Callers
 * should therefore look at started and timedOut before the exit fields.
 */
#include "admin/vyrn_tls_program.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <algorithm>

namespace
{

constexpr int kStartWaitMs = 5000;
constexpr int kKillWaitMs = 2000;
constexpr int kPollMs = 200;

// Reads what is buffered, keeping at most keepBytes in total; true when the output passed failBytes.
bool drain(QProcess& process, const TlsProgramOptions& options, TlsProgramRun* run, qsizetype* seen)
{
    while (process.bytesAvailable() > 0) {
        const QByteArray chunk = process.read(65536);
        if (chunk.isEmpty())
            break;
        *seen += chunk.size();
        // Everything read counts in seen, but only the free room is stored: with keepBytes 4096, a
        // first chunk of 5000 bytes stores 4096 and counts 5000.
        if (run->output.size() < options.keepBytes)
            run->output.append(chunk.left(options.keepBytes - run->output.size()));
        if (options.failBytes >= 0 && *seen > options.failBytes)
            return true;
    }
    return false;
}

void killAndWait(QProcess& process)
{
    process.kill();
    process.waitForFinished(kKillWaitMs);
}

}  // namespace

TlsProgramRun runTlsProgram(const QString& program, const QStringList& arguments, const TlsProgramOptions& options)
{
    TlsProgramRun run;
    QProcess process;
    if (options.mergeChannels)
        process.setProcessChannelMode(QProcess::MergedChannels);
    else
        process.setStandardErrorFile(QProcess::nullDevice());
    if (!options.writeInput)
        process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(std::min(options.timeoutMs, kStartWaitMs))) {
        run.startError = process.errorString();
        if (process.state() != QProcess::NotRunning)
            killAndWait(process);
        return run;
    }
    run.started = true;

    qsizetype seen = 0;
    if (options.writeInput) {
        const qint64 written = process.write(options.input);
        bool flushed = written == options.input.size();
        while (flushed && process.bytesToWrite() > 0) {
            if (!process.waitForBytesWritten(options.timeoutMs)) {
                flushed = false;
                break;
            }
        }
        if (!flushed) {
            run.inputShort = true;
            killAndWait(process);
            return run;
        }
        process.closeWriteChannel();
    }

    const QDeadlineTimer deadline(options.timeoutMs);
    while (process.state() != QProcess::NotRunning) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining <= 0) {
            run.timedOut = true;
            killAndWait(process);
            drain(process, options, &run, &seen);
            return run;
        }
        // Waits in slices of at most 200 ms, so the process state and the deadline are looked at
        // again even when the program prints nothing.
        process.waitForReadyRead(int(std::min<qint64>(remaining, kPollMs)));
        if (drain(process, options, &run, &seen)) {
            run.outputTooLong = true;
            killAndWait(process);
            return run;
        }
    }
    // Picks up output that arrived between the last drain and the exit. It can still pass the
    // limit, but there is no process left to kill.
    if (drain(process, options, &run, &seen)) {
        run.outputTooLong = true;
        return run;
    }
    run.normalExit = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    return run;
}

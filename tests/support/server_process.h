// Runs the real zulvas-drogon binary for integration tests: a private working directory, data root
// and log folder (all temporary), a free loopback port, captured standard output and error, and a
// SIGTERM stop. One object per test; objects of parallel tests never share a path or a port.
#pragma once

#include <string>

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace zulvas_test {

// A loopback TCP port that was free a moment ago.
quint16 pickFreePort();

struct ProcessResult {
    bool finished = false;  // false: timed out (the process was killed) or could not start
    bool crashed = false;   // ended by a signal
    int exitCode = -1;
    QByteArray out;
    QByteArray err;

    // The last non-empty line of standard output (the probe report, after the logger's notes).
    QByteArray lastStdoutLine() const;
    // Lines of standard error that contain `text`.
    int stderrCount(const QByteArray& text) const;
};

class ServerProcess {
public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool isValid() const;  // the temporary folders exist

    QString workDir() const;   // the process's working directory
    QString dataRoot() const;  // an empty folder for the configuration's dataRoot
    QString logDir() const;    // ZULVA_LOG_DIR of the process
    quint16 port() const;      // a free port for --port
    QString binary() const;
    QProcessEnvironment& environment() { return env_; }

    // Runs the binary with `args` to its end (killed after timeoutMs).
    ProcessResult run(const QStringList& args, int timeoutMs = 60000);

    // Starts the binary in the background; then wait for readiness or output, and stop it.
    bool start(const QStringList& args);
    bool isRunning() const;
    // The operating-system id of the started process; 0 when none runs.
    qint64 processId() const;
    // Waits until the port accepts TCP connections; false when the process ended first or on time-out. A server
    // started with `--port port()` that found the port taken since it was picked is started again on another one.
    bool waitForListening(int timeoutMs = 30000);
    // Waits until standard error contains `text`; false when the process ended first or on time-out.
    bool waitForStderr(const QByteArray& text, int timeoutMs = 30000);
    // Reads what the server has written, waiting up to waitMs for something to come. The server writes its log into a
    // pipe that only this object's thread reads; a caller that keeps the server busy from other threads for long
    // calls it meanwhile, or a full pipe holds every server thread that writes a log line.
    void readOutput(int waitMs);
    // Sends SIGTERM and waits for the end (SIGKILL after timeoutMs); answers what was captured.
    ProcessResult stop(int timeoutMs = 30000);

private:
    void drain();
    bool restartedOnAnotherPort();

    QTemporaryDir root_;
    quint16 port_ = 0;
    QProcessEnvironment env_;
    std::unique_ptr<QProcess> process_;
    QStringList args_;  // of the last start()
    int portRestarts_ = 0;
    QByteArray out_;
    QByteArray err_;
};


// A minimal valid configuration written into the process's work directory and its database created with
// --init-db: what a test needs before it seeds rows and starts the server.
struct InitializedConfig {
    QString configPath;
    QString dbPath;
    QString corpId;
    QString nodeId;
    QByteArray sessionPepper;
    std::string failure;  // empty on success
};
// `adjust` may change the configuration before it is written.
InitializedConfig initializeMinimalConfig(ServerProcess& process,
                                          const std::function<void(QJsonObject&)>& adjust = {});
// Starts the server with that configuration on 127.0.0.1 and its own port and waits until it listens; otherwise
// stops it and sets *failure to what it wrote on standard error.
bool startListening(ServerProcess& process, const QString& configPath, std::string* failure);
}  // namespace zulvas_test

// A private clamd for one test fixture: its own signature database (one body signature for the EICAR test
// string, packed as an unsigned daily.cud so that VERSION reports a signature version and date), its own Unix
// socket and TCP port on 127.0.0.1, and a child process the fixture starts, pauses, resumes and stops itself.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace zulvas_test {

class ClamdDaemon {
public:
    // Extra lines go at the end of clamd.conf (for example "MaxFileSize 100K") and replace a default of the same
    // option.
    explicit ClamdDaemon(const QStringList& extraConfig = {});
    ~ClamdDaemon();

    // Starts clamd and waits until it answers PING; false with a reason in failure().
    bool start();
    // SIGTERM and wait; the socket file disappears with it.
    void stop();
    void pause();   // SIGSTOP
    void resume();  // SIGCONT
    bool running() const;

    QString socketPath() const { return socketPath_; }
    int tcpPort() const { return tcpPort_; }
    QString failure() const { return failure_; }
    QString directory() const { return dir_ ? dir_->path() : QString(); }
    // Antivirus settings that reach this daemon over "localSocket" or "tcp".
    VyrnAntivirusConfig settings(const QString& mode = QStringLiteral("localSocket")) const;

    // The 68-byte EICAR test string, assembled at run time so that no file of the repository holds it.
    static QByteArray eicar();
    // The signature name clamd reports for it (unsigned databases get ".UNOFFICIAL").
    static QString eicarSignature();
    // Unix seconds bracketing the build of the shared signature database (its date lies between them).
    static qint64 databaseBuiltAfter();
    static qint64 databaseBuiltBefore();

private:
    // One start of the daemon on tcpPort_.
    enum class Start { Started, TcpPortTaken, Failed };
    Start startOnce(const QString& root);

    QStringList extraConfig_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QString socketPath_;
    int tcpPort_ = 0;
    QString failure_;
};

}  // namespace zulvas_test

// A throw-away PostgreSQL cluster for one test program: a temporary folder with a copy of the data folder initdb
// made once for all test processes (trust authentication on a Unix socket in that folder, no TCP listener), a free
// port that names the socket, `pg_ctl start -w`, databases made for the tests, and an immediate stop with the
// folder removed when the object goes (a failed test included) or, through a keeper process, when the test program
// dies without that. The machine's own clusters are never touched. Run as root, the server programs run as the
// "postgres" account, since PostgreSQL refuses to run as root; the test connects over the socket either way.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace zulvas_test {

// The folder of PostgreSQL's server programs (initdb, pg_ctl, postgres): $ZULVAS_PG_BIN when set, else the newest
// /usr/lib/postgresql/<major>/bin that has them; empty when none is installed.
QString postgresBinDir();

class PostgresCluster {
public:
    PostgresCluster();
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Why no cluster can be made on this machine (no server programs, root without a "postgres" account); empty
    // when one can. Tests skip with this text.
    static QString unavailableReason();

    // Makes and starts the cluster; false with a reason in failure().
    bool start();
    // Stops the server at once (pg_ctl stop -m immediate) and waits for its process to end; the folder stays
    // until the object goes.
    void stop();
    // SIGKILL of the postmaster, as a crash of the server's host process would end it: no shutdown, no checkpoint.
    // Waits until the postmaster and the backends it had (which end once they see it gone) are over, so that
    // restart() finds the folder free.
    void kill();
    bool running() const { return running_; }
    // Starts a stopped cluster again on its folder and port, with its databases as the stop left them; false with
    // a reason in failure().
    bool restart();

    // A new, empty database owned by the superuser; false with a reason in failure().
    bool createDatabase(const QString& name);
    // A database name no other call of this object answered: "t<n>".
    QString freshDatabaseName();

    QString socketDir() const;
    int port() const { return port_; }
    static QString superuser() { return QStringLiteral("zulvas"); }
    // The libpq key=value text that reaches `database` as the superuser over the socket.
    QString connectionString(const QString& database) const;
    QString failure() const { return failure_; }
    // The pid of the shell that stops the server and removes the folder once this process is gone.
    qint64 keeperPid() const;
    // Lets go of the cluster as a process that died would: the keeper's pipe ends and nothing else is done.
    void abandonForTesting();
    // The server's log so far (for a failure message).
    QString serverLog() const;

private:
    // Runs one of the server programs (as "postgres" when this process is root); false with its output in failure_.
    bool runProgram(const QString& program, const QStringList& args, int timeoutMs);
    bool runSql(const QString& sql);
    // The cluster's data folder as a copy of the one initdb made for every test process (made here when there is
    // none yet); false with a reason in failure_.
    bool copyTemplateData(const QString& data);
    // pg_ctl start on the folder and port, waiting until the server takes connections; the first start also
    // starts the keeper.
    bool startServer();
    bool startKeeper();
    // The command line of a server program: as "postgres" through setpriv when this process is root.
    QStringList serverCommand(const QString& program, const QStringList& args) const;

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> keeper_;
    QString binDir_;
    int port_ = 0;
    int databases_ = 0;
    bool running_ = false;
    QString failure_;
};

}  // namespace zulvas_test

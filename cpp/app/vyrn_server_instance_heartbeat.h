// This server process as an instance of its node: its registration at start, the heartbeat its own thread renews
// every cluster.heartbeatSec, and the refresh that ends the instances that stopped beating (or, on this host, whose
// process is gone) and publishes the view the claim checks read. An instance that finds its own row ended was paused
// or cut off past cluster.instanceTimeoutSec while others took its claims over: it exits at once, writing nothing
// more, so that a supervisor starts it afresh.
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct VyrnConfig;

// The exit code of an instance that found itself ended.
constexpr int kVyrnInstanceEndedExitCode = 75;

// In one write transaction on db: marks ended the instances whose heartbeat is older than the timeout and those of
// this host and pid namespace whose process is gone, then publishes the view. *ended gets the ids it ended. Also
// installs the reader through which the claim checks read a view afresh (so does start()).
bool refreshServerInstances(const VyrnConfig& config, const QSqlDatabase& db, QStringList* ended, QString* err);

class VyrnServerInstanceHeartbeat {
public:
    // The configuration must outlive the object.
    explicit VyrnServerInstanceHeartbeat(const VyrnConfig& config);
    ~VyrnServerInstanceHeartbeat();  // stop()
    VyrnServerInstanceHeartbeat(const VyrnServerInstanceHeartbeat&) = delete;
    VyrnServerInstanceHeartbeat& operator=(const VyrnServerInstanceHeartbeat&) = delete;

    // Registers this process and starts the heartbeat thread. Refused ("server_instance_other_host:<host name>")
    // while a live instance of this node runs on another host and the engine is SQLite: one SQLite database serves
    // the servers of one host.
    bool start(const QString& listenAddress, QString* err);
    // Stops the thread and marks this instance ended ("stopped"), so that no other server waits for its timeout.
    void stop();

    // Tests: what runs instead of the exit when this instance finds its own row ended.
    void setOnEndedForTesting(std::function<void(const QString& reason)> onEnded);

private:
    void run();
    // False once this instance found itself ended.
    bool beatOnce();

    const VyrnConfig& config_;
    std::function<void(const QString& reason)> onEnded_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> registered_{false};
    std::thread thread_;
};

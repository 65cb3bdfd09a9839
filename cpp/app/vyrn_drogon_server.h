// The HTTP server runner of zulvas-drogon (database and storage checks, listeners, route groups,
// worker and job threads, serving until SIGINT/SIGTERM, ordered shutdown), the holders of its threads,
// and the node TLS back-end switch that start-up runs before any mode touches the database. The runner
// binds the host and port it is given; it never reads listen.host/listen.port.
#pragma once

#include <QPointer>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include <functional>

struct VyrnConfig;
class VyrnPreviewWorker;
class VyrnXferWorker;
class VyrnXferFinalizeWorker;
class VyrnArchiveWorker;
class VyrnObjectStorageWorker;

// True at once unless nodeAuth.mode is "mtls". In "mtls" mode the HTTP side must use OpenSSL
// (always true for our transport) and Qt's TLS back end is switched to "openssl"; false, with the
// reason logged, when that switch fails.
bool configureRequiredNodeTlsBackend(const VyrnConfig& config);
// Same, with the Qt back-end switch supplied by the caller (tests).
bool configureRequiredNodeTlsBackend(const VyrnConfig& config,
                                     const std::function<bool(const QString& backendName)>& setQtTlsBackend);

// Serves on host:port until SIGINT or SIGTERM; 0 after an orderly stop, 1 when a start step fails.
// In "mtls" mode a second, client-certificate listener runs on 127.0.0.2 with the same port, and the
// host must be "127.0.0.1". Registers with vyrnDrogonHttpApp().
int runVyrnDrogonServer(const VyrnConfig& config, const QString& host, quint16 port);
// Same; onServing runs on the calling thread once everything has started, right before the server
// serves (tests stop it from there with vyrnDrogonHttpApp().stop()).
int runVyrnDrogonServer(const VyrnConfig& config, const QString& host, quint16 port,
                        const std::function<void()>& onServing);

// I/O thread count: VYR_DROGON_THREAD_NUM when it is a decimal integer of at least 1, else 4.
int vyrnDrogonThreadNum();

// Stores one readiness flag ("vyrnDrogonDbReady", "vyrnDrogonWorkersReady") on the application
// object; nothing without one. Main thread only.
void setDrogonReadinessFlag(const char* name, bool value);

// The five worker threads. Each worker is created without a parent, lives on its own thread and is
// deleted by that thread's finished signal; the holder only keeps guarded pointers to them.
class DrogonQtWorkers {
public:
    DrogonQtWorkers();
    ~DrogonQtWorkers();  // stops what still runs
    DrogonQtWorkers(const DrogonQtWorkers&) = delete;
    DrogonQtWorkers& operator=(const DrogonQtWorkers&) = delete;

    // Starts preview, xfer, finalizer, archive and object-storage, in that order; true when all five run.
    bool start(const VyrnConfig& config);
    // Object-storage, archive, finalizer (asked to stop first), xfer, preview; waits without a time limit.
    void stop();
    // Requests interruption and quits the thread's loop, then waits 5 s at a time, warning after each
    // wait that ends with the thread still running. Never terminates a worker thread.
    static void stopThread(QThread& thread, const char* name);

    QThread previewThread;
    QThread xferThread;
    QThread finalizerThread;
    QThread archiveThread;
    QThread objectStorageThread;

private:
    QPointer<VyrnPreviewWorker> preview_;
    QPointer<VyrnXferWorker> xfer_;
    QPointer<VyrnXferFinalizeWorker> finalizer_;
    QPointer<VyrnArchiveWorker> archive_;
    QPointer<VyrnObjectStorageWorker> objectStorage_;
};

// One job thread: a plain context object on its own thread owns the timers its scheduling function
// creates; the context is deleted when the thread finishes.
class DrogonJobThread {
public:
    using Schedule = std::function<void(const VyrnConfig& config, QObject* context)>;
    struct StopTexts {
        int firstWaitMs;
        const char* warningAfterFirstWait;
        int secondWaitMs;
        const char* warningAfterSecondWait;
    };

    DrogonJobThread(const char* threadName, StopTexts texts);
    ~DrogonJobThread();  // stop()
    DrogonJobThread(const DrogonJobThread&) = delete;
    DrogonJobThread& operator=(const DrogonJobThread&) = delete;

    // Starts the thread; `schedule` runs on it with its own copy of the configuration. True when it runs.
    bool start(const VyrnConfig& config, Schedule schedule);
    // Quits the loop and waits; past the first wait the thread is terminated by force.
    void stop();
    // Tests: the stop waits, shortened.
    void setWaitsForTesting(int firstWaitMs, int secondWaitMs);

    QThread thread;

private:
    StopTexts texts_;
    QObject* context_ = nullptr;
};

class DrogonStorageRecoveryJobs : public DrogonJobThread {
public:
    DrogonStorageRecoveryJobs();
};

class DrogonBackgroundJobs : public DrogonJobThread {
public:
    DrogonBackgroundJobs();
};

// The scheduling functions the runner hands to the two job threads (scheduleStorageRecoveryJobs,
// scheduleBackgroundJobs) and their passes live in gateway/vyrn_drogon_jobs.h.

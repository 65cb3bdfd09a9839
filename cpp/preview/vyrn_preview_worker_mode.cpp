// The conversion worker mode: pass loop, recovery, clean-ups, claim, and the confined LibreOffice run.
//
// Confinement on Linux: each conversion runs under a job process of its own (a session leader with RLIMIT_DATA at
// 1536 MiB: private writable memory, not RLIMIT_AS, as soffice reserves far more address space than it uses) that
// starts the converter in a process group of its own and kills that group when the converter ends, when the worker
// asks, and when the worker itself ends. Where the worker may make cgroups (v1 pids and memory hierarchies), the
// converter runs in cgroups of its own that hold the whole job to 16 processes and 1536 MiB. The worker is a child
// subreaper, so every process the converter leaves behind is handed to it; after every conversion the job's group,
// every new child it collected and whatever is left in its cgroups are killed and reaped. Where no cgroups can be
// made, the converter itself starts under process limits instead (RLIMIT_AS 1536 MiB, RLIMIT_NPROC 16 tasks above
// what its user ran when the conversion began, RLIMIT_CPU 60 s): weaker, as each holds one process or one user, but
// never nothing. The worker logs once at start-up which of the two holds its conversions.
#include "preview/vyrn_preview_worker_mode.h"

#include "preview/vyrn_office_spool.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

constexpr int kWorkerLockStaleMs = 4000;
constexpr int kProducerLockStaleMs = 60000;
constexpr qint64 kStagingAgeSeconds = 3600;
constexpr qint64 kDoneAgeSeconds = 86400;
constexpr int kCleanupLimit = 32;
constexpr unsigned long kIdleMs = 250;
constexpr int kStartTimeoutMs = 10000;
constexpr qint64 kMaxConversionMs = 60000;
constexpr int kKillWaitMs = 3000;
constexpr qint64 kMaxPdfBytes = 52428800;
constexpr rlim_t kDataLimitBytes = rlim_t(1536) * 1024 * 1024;
constexpr int kJobProcessLimit = 16;
constexpr qint64 kJobMemoryBytes = qint64(1536) * 1024 * 1024;
constexpr rlim_t kConverterCpuSeconds = rlim_t(kMaxConversionMs / 1000);
const QString kJobCgroupPrefix = QStringLiteral("zulvas-office-");

QAtomicInteger<int> g_cgroupsDisabledForTesting{0};

qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

bool entryExists(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QJsonObject readJsonObject(const QString& path, bool* ok = nullptr)
{
    QFile file(path);
    QJsonDocument doc;
    if (file.open(QIODevice::ReadOnly))
        doc = QJsonDocument::fromJson(file.readAll());
    if (ok)
        *ok = doc.isObject();
    return doc.object();
}

// The first directory of the state (ascending code-unit order) that is a job id and not a symbolic link.
QString firstJobId(const QString& stateDir)
{
    QStringList names;
    for (const QFileInfo& info : QDir(stateDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
        if (!info.isSymLink() && isSpoolJobId(info.fileName()))
            names.append(info.fileName());
    if (names.isEmpty())
        return QString();
    return *std::min_element(names.cbegin(), names.cend(),
                             [](const QString& a, const QString& b) { return a.compare(b) < 0; });
}

// Removes at most 32 directories of the state modified at least maxAge seconds ago, oldest first.
void cleanOldEntries(const QString& stateDir, qint64 maxAge, bool stagingRules)
{
    QFileInfoList entries = QDir(stateDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    std::sort(entries.begin(), entries.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified().toSecsSinceEpoch() < b.lastModified().toSecsSinceEpoch();
    });
    const qint64 limit = nowSeconds() - maxAge;
    int removed = 0;
    for (const QFileInfo& entry : entries) {
        if (removed >= kCleanupLimit || entry.lastModified().toSecsSinceEpoch() > limit)
            break;
        if (entry.isSymLink())
            continue;
        if (stagingRules) {
            if (!isSpoolJobId(entry.fileName()))
                continue;
            QLockFile lock(QDir(entry.filePath()).filePath(QStringLiteral(".producer.lock")));
            lock.setStaleLockTime(kProducerLockStaleMs);
            if (!lock.tryLock(0))
                continue;
            lock.unlock();
        } else if (!isSafeSpoolName(entry.fileName())) {
            continue;
        }
        if (QDir(entry.filePath()).removeRecursively())
            ++removed;
    }
}

// ---- Processes ---------------------------------------------------------------------------------------------------

// The direct children of this process, zombies included.
QSet<pid_t> childProcesses()
{
    QSet<pid_t> children;
    const pid_t self = getpid();
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = pid_t(name.toInt(&numeric));
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 1 && pid_t(fields.at(1).toInt()) == self)
            children.insert(pid);
    }
    return children;
}

bool waitForExit(pid_t pid, int timeoutMs, int* status)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + timeoutMs;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        if (QDateTime::currentMSecsSinceEpoch() >= end)
            return false;
        QThread::msleep(10);
    }
}

// Kills the converter's process group and every child that appeared since the conversion began (descendants
// that left the group reach this subreaper once their parent ends), and reaps them.
void killConverterTree(pid_t group, const QSet<pid_t>& before)
{
    if (group > 0)
        kill(-group, SIGKILL);
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + kKillWaitMs;
    for (;;) {
        QSet<pid_t> fresh = childProcesses();
        fresh.subtract(before);
        if (fresh.isEmpty())
            return;
        for (pid_t pid : fresh) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, WNOHANG);
        }
        if (group > 0)
            kill(-group, SIGKILL);
        if (QDateTime::currentMSecsSinceEpoch() >= end)
            return;
        QThread::msleep(10);
    }
}

// ---- Control groups ------------------------------------------------------------------------------------------------

// This process's own cgroup directory in the v1 hierarchy that carries `controller` (mounted at
// /sys/fs/cgroup/<controller>), or empty when there is none.
QString ownCgroupDir(const QString& controller)
{
    QFile file(QStringLiteral("/proc/self/cgroup"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3 || !fields.at(1).split(',').contains(controller.toLatin1()))
            continue;
        QString dir = QStringLiteral("/sys/fs/cgroup/") + controller +
                      QString::fromUtf8(line.mid(fields.at(0).size() + fields.at(1).size() + 2));
        while (dir.endsWith(QLatin1Char('/')))
            dir.chop(1);
        return QFileInfo(dir + QStringLiteral("/cgroup.procs")).exists() ? dir : QString();
    }
    return QString();
}

bool writeCgroupFile(const QString& path, const QByteArray& value)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(value) == value.size();
}

QList<pid_t> cgroupProcesses(const QString& dir)
{
    QList<pid_t> pids;
    QFile file(dir + QStringLiteral("/cgroup.procs"));
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray& line : file.readAll().split('\n'))
            if (line.toInt() > 0)
                pids << pid_t(line.toInt());
    return pids;
}

// Kills every process in the cgroup at `dir` until it is empty, then removes it.
void removeCgroup(const QString& dir)
{
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + kKillWaitMs;
    for (;;) {
        const QList<pid_t> pids = cgroupProcesses(dir);
        for (pid_t pid : pids) {
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, WNOHANG);
        }
        if ((pids.isEmpty() && rmdir(QFile::encodeName(dir).constData()) == 0) || !QFileInfo::exists(dir) ||
            QDateTime::currentMSecsSinceEpoch() >= end)
            return;
        QThread::msleep(10);
    }
}

// The cgroups of one conversion, named after the worker's process id below the worker's own cgroups: the pids
// controller holds the job to 16 processes and the memory controller to 1536 MiB for all of them together; at the
// end of the conversion whatever is still inside is killed. They are made only where this process may make them;
// elsewhere a conversion runs with the per-process data limit and the group kill alone.
class ConversionCgroups
{
  public:
    ~ConversionCgroups()
    {
        end();
    }

    // Makes both or neither; true when made.
    bool make()
    {
        if (g_cgroupsDisabledForTesting.loadRelaxed() != 0)
            return false;
        const QString name = kJobCgroupPrefix + QString::number(getpid());
        const struct {
            const char* controller;
            const char* limitFile;
            QByteArray limit;
        } wanted[] = {{"pids", "pids.max", QByteArray::number(kJobProcessLimit)},
                      {"memory", "memory.limit_in_bytes", QByteArray::number(kJobMemoryBytes)}};
        for (const auto& w : wanted) {
            const QString parent = ownCgroupDir(QLatin1String(w.controller));
            const QString dir = parent + QLatin1Char('/') + name;
            if (parent.isEmpty())
                break;
            if (QFileInfo::exists(dir))
                removeCgroup(dir);
            if (mkdir(QFile::encodeName(dir).constData(), 0755) != 0)
                break;
            dirs_ << dir;
            procs_.push_back(QFile::encodeName(dir + QStringLiteral("/cgroup.procs")));
            if (!writeCgroupFile(dir + QLatin1Char('/') + QLatin1String(w.limitFile), w.limit))
                break;
        }
        if (dirs_.size() == int(std::size(wanted)) && procs_.size() == std::size(wanted))
            return true;
        end();
        return false;
    }

    // The cgroup.procs files the converter writes itself into, null-terminated; empty without cgroups.
    std::vector<const char*> procsFiles() const
    {
        std::vector<const char*> files;
        for (const QByteArray& f : procs_)
            files.push_back(f.constData());
        files.push_back(nullptr);
        return files;
    }

    void end()
    {
        for (const QString& dir : dirs_)
            removeCgroup(dir);
        dirs_.clear();
        procs_.clear();
    }

  private:
    QStringList dirs_;
    std::vector<QByteArray> procs_;
};

// Removes the conversion cgroups of workers that no longer run (a worker killed mid-conversion leaves its cgroups
// and whatever escaped its converter's process group).
void removeAbandonedCgroups()
{
    for (const QString& controller : {QStringLiteral("pids"), QStringLiteral("memory")}) {
        const QString parent = ownCgroupDir(controller);
        if (parent.isEmpty())
            continue;
        for (const QString& name : QDir(parent).entryList({kJobCgroupPrefix + QLatin1Char('*')}, QDir::Dirs)) {
            bool numeric = false;
            const pid_t owner = pid_t(name.mid(kJobCgroupPrefix.size()).toInt(&numeric));
            if (numeric && owner > 0 && kill(owner, 0) != 0 && errno == ESRCH)
                removeCgroup(parent + QLatin1Char('/') + name);
        }
    }
}

QByteArray envEntry(const char* name, const QByteArray& value)
{
    return QByteArray(name) + '=' + value;
}

// The tasks (threads included, as RLIMIT_NPROC counts them) that run under this process's real user now.
rlim_t tasksOfThisUser()
{
    const QByteArray uid = QByteArray::number(getuid());
    rlim_t tasks = 0;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        name.toInt(&numeric);
        if (!numeric)
            continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(name));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        bool mine = false;
        rlim_t threads = 1;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Uid:"))
                mine = line.mid(4).simplified().split(' ').value(0) == uid;
            else if (line.startsWith("Threads:"))
                threads = rlim_t(qMax(1, line.mid(8).trimmed().toInt()));
        }
        if (mine)
            tasks += threads;
    }
    return tasks;
}

// The process limits a converter starts under where no cgroups hold it; none when cgroups do.
struct ConverterLimits {
    bool apply = false;
    struct rlimit addressSpace {};
    struct rlimit tasks {};
    struct rlimit cpu {};
};

// The wanted value as both soft and hard limit, or the limit in force where that is tighter already (raising a
// hard limit is refused to an unprivileged process).
struct rlimit atMost(int resource, rlim_t wanted)
{
    struct rlimit current {};
    if (getrlimit(resource, &current) == 0 && current.rlim_max != RLIM_INFINITY && current.rlim_max < wanted)
        wanted = current.rlim_max;
    return {wanted, wanted};
}

ConverterLimits fallbackLimits()
{
    ConverterLimits limits;
    limits.apply = true;
    limits.addressSpace = atMost(RLIMIT_AS, rlim_t(kJobMemoryBytes));
    // RLIMIT_NPROC counts every task of the user, so the job's share is what the user runs now plus the job's 16.
    limits.tasks = atMost(RLIMIT_NPROC, tasksOfThisUser() + rlim_t(kJobProcessLimit));
    limits.cpu = atMost(RLIMIT_CPU, kConverterCpuSeconds);
    return limits;
}

// Says once, as the worker starts, what will hold its conversions: an operator must be able to see that a host
// without usable cgroups runs them under the weaker process limits.
void logConversionConfinement()
{
    ConversionCgroups probe;
    if (probe.make()) {
        probe.end();
        qInfo("office conversions are confined by cgroups: %d processes and %lld MiB per conversion",
              kJobProcessLimit, static_cast<long long>(kJobMemoryBytes >> 20));
        return;
    }
    qWarning("office conversions cannot be confined by cgroups here; each converter runs under process limits "
             "instead: %lld MiB of address space, %d tasks above its user's count, %lld s of processor time",
             static_cast<long long>(kJobMemoryBytes >> 20), kJobProcessLimit,
             static_cast<long long>(kConverterCpuSeconds));
}

// The job process between the worker and the converter; it runs in the forked child, so only async-signal-safe
// calls. It starts the converter in a process group of its own and stays until the converter ends, then kills
// whatever is left in that group and ends with the converter's exit code (128 + signal when it was killed). It does
// the same at once on SIGTERM, which the worker sends at the deadline and which the kernel sends when the worker
// ends: the converter never outlives its worker. The converter first enters the conversion's cgroups, if any. Reports
// 'L' (confinement failed) or 'S' (start failed) on `report`; the pipe reaches end of file when the converter has been
// executed.
[[noreturn]] void runConversionJob(pid_t worker, int report, char* const* argv, char* const* envp, const char* work,
                                   const char* const* cgroupProcs, const ConverterLimits& limits)
{
    const auto fail = [report](char stage) {
        (void)!write(report, &stage, 1);
        _exit(127);
    };
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT})
        sigaddset(&handled, sig);
    sigset_t previous;
    struct rlimit data = {kDataLimitBytes, kDataLimitBytes};
    if (sigprocmask(SIG_BLOCK, &handled, &previous) != 0 || setsid() < 0 || setrlimit(RLIMIT_DATA, &data) != 0 ||
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0)
        fail('L');
    if (getppid() != worker)  // the worker ended before the death signal was armed
        _exit(127);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != report)
            close(fd);
    const int devNull = ::open("/dev/null", O_RDWR);
    if (chdir(work) != 0 || devNull < 0 || dup2(devNull, 0) < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0)
        fail('S');
    if (devNull > 2)
        close(devNull);

    const pid_t converter = fork();
    if (converter < 0)
        fail('S');
    if (converter == 0) {
        setpgid(0, 0);
        for (const char* const* procs = cgroupProcs; *procs; ++procs) {
            const int fd = ::open(*procs, O_WRONLY | O_CLOEXEC);
            if (fd < 0 || write(fd, "0", 1) != 1)
                fail('L');
            close(fd);
        }
        if (limits.apply && (setrlimit(RLIMIT_AS, &limits.addressSpace) != 0 ||
                             setrlimit(RLIMIT_NPROC, &limits.tasks) != 0 || setrlimit(RLIMIT_CPU, &limits.cpu) != 0))
            fail('L');
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        execve(argv[0], argv, envp);
        fail('S');
    }
    setpgid(converter, converter);
    close(report);

    int status = 0;
    bool ended = false;
    for (;;) {
        const int sig = sigwaitinfo(&handled, nullptr);
        if (sig < 0)
            continue;
        if (sig == SIGCHLD) {
            int st = 0;
            pid_t r = 0;
            while ((r = waitpid(-1, &st, WNOHANG)) > 0)
                if (r == converter) {
                    status = st;
                    ended = true;
                }
            if (!ended)
                continue;
        }
        kill(-converter, SIGKILL);
        if (!ended)
            _exit(128 + SIGKILL);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

// Starts the converter confined and waits for it; the process tree is gone when this returns.
QString runConverter(const QString& executable, const QStringList& arguments, const QString& workDir, qint64 waitMs)
{
    std::vector<QByteArray> argStore;
    argStore.push_back(QFile::encodeName(executable));
    for (const QString& a : arguments)
        argStore.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    for (QByteArray& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> envStore;
    for (const char* name :
         {"PATH", "LD_LIBRARY_PATH", "FONTCONFIG_FILE", "SystemRoot", "WINDIR", "COMSPEC", "PATHEXT"})
        if (qEnvironmentVariableIsSet(name))
            envStore.push_back(envEntry(name, qgetenv(name)));
    const QByteArray work = QFile::encodeName(workDir);
    for (const char* name : {"HOME", "TMPDIR", "TEMP", "TMP"})
        envStore.push_back(envEntry(name, work));
    std::vector<char*> envp;
    for (QByteArray& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Descendants whose parent ends come to this process, so the whole tree can be found and killed.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return QStringLiteral("preview_worker_job_limit_failed");
    const QSet<pid_t> before = childProcesses();
    ConversionCgroups cgroups;
    const ConverterLimits limits = cgroups.make() ? ConverterLimits() : fallbackLimits();
    const std::vector<const char*> cgroupProcs = cgroups.procsFiles();

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return QStringLiteral("conversion_start_failed");
    const pid_t worker = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        return QStringLiteral("conversion_start_failed");
    }
    if (pid == 0) {
        close(report[0]);
        runConversionJob(worker, report[1], argv.data(), envp.data(), work.constData(), cgroupProcs.data(), limits);
    }
    close(report[1]);
    // The report pipe closes on exec: end of file means the converter runs.
    struct pollfd pfd = {report[0], POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&pfd, 1, kStartTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    char stage = 0;
    const ssize_t got = ready > 0 ? read(report[0], &stage, 1) : -1;
    close(report[0]);
    int status = 0;
    // Asks the job process to kill the converter's group, then kills what is left.
    const auto endJob = [pid, &before, &status]() {
        kill(pid, SIGTERM);
        waitForExit(pid, kKillWaitMs, &status);
        killConverterTree(pid, before);
        waitForExit(pid, kKillWaitMs, &status);
    };
    if (got != 0) {
        endJob();
        return stage == 'L' ? QStringLiteral("preview_worker_job_limit_failed")
                            : QStringLiteral("conversion_start_failed");
    }

    const bool finished = waitForExit(pid, int(waitMs), &status);
    if (!finished) {
        endJob();
        return QStringLiteral("conversion_timeout");
    }
    killConverterTree(pid, before);
    cgroups.end();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringLiteral("conversion_failed");
    return QString();
}

QString findOutputPdf(const QString& outDir, const QString& inputFile)
{
    const QString direct = QDir(outDir).filePath(QFileInfo(inputFile).completeBaseName() + QStringLiteral(".pdf"));
    if (isPlainRegularFile(direct))
        return direct;
    const QFileInfoList pdfs = QDir(outDir).entryInfoList({QStringLiteral("*.pdf")},
                                                          QDir::Files | QDir::Hidden | QDir::CaseSensitive, QDir::Name);
    if (pdfs.size() != 1 || pdfs.first().isSymLink())
        return QString();
    return pdfs.first().filePath();
}

bool usablePdf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    return size > 5 && size <= kMaxPdfBytes && file.read(5) == QByteArrayLiteral("%PDF-");
}

// Removes the scratch directory of a conversion on every way out.
struct WorkDirGuard {
    QString path;
    bool armed = false;
    ~WorkDirGuard()
    {
        if (armed)
            QDir(path).removeRecursively();
    }
};

}  // namespace

// ---- Parent --------------------------------------------------------------------------------------------------------

OfficeWorkerParent::~OfficeWorkerParent()
{
    if (pidfd_ >= 0)
        close(pidfd_);
}

bool OfficeWorkerParent::open(pid_t pid)
{
    if (pid <= 0)
        return false;
    pid_ = pid;
#ifdef SYS_pidfd_open
    pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd_ >= 0)
        return true;
    if (errno != ENOSYS)
        return false;
#endif
    // Without process descriptors the parent is watched by this process being handed to another parent.
    return kill(pid, 0) == 0 || errno == EPERM;
}

bool OfficeWorkerParent::ended() const
{
    if (pidfd_ >= 0) {
        struct pollfd pfd = {pidfd_, POLLIN, 0};
        return poll(&pfd, 1, 0) != 0;
    }
    return getppid() != pid_;
}

// ---- Jobs ----------------------------------------------------------------------------------------------------------

bool recoverRunningOfficeJobs(const QString& spoolRoot, bool* found, QString* err)
{
    *found = false;
    QDir root(spoolRoot);
    const QString id = firstJobId(root.filePath(QStringLiteral("running")));
    if (id.isEmpty())
        return true;
    *found = true;
    const auto refuse = [err](const char* code) {
        if (err)
            *err = QString::fromLatin1(code);
        return false;
    };
    if (entryExists(root.filePath(QStringLiteral("pending/") + id)) ||
        entryExists(root.filePath(QStringLiteral("done/") + id)))
        return refuse("preview_worker_recovery_conflict");
    const QString jobDir = root.filePath(QStringLiteral("running/") + id);
    const QJsonObject manifest = readJsonObject(QDir(jobDir).filePath(QStringLiteral("manifest.json")));
    const QString inputSha256 = manifest.value(QStringLiteral("inputSha256")).toString();
    const qint64 deadlineAt = qint64(manifest.value(QStringLiteral("deadlineAt")).toDouble(0));
    if (deadlineAt > nowSeconds()) {
        if (!root.rename(QStringLiteral("running/") + id, QStringLiteral("pending/") + id))
            return refuse("preview_worker_recovery_requeue_failed");
        return true;
    }
    if (!writeOfficeResultJson(jobDir, officeFailureResult(id, inputSha256, QStringLiteral("conversion_timeout"))) ||
        !root.rename(QStringLiteral("running/") + id, QStringLiteral("done/") + id))
        return refuse("preview_worker_recovery_publish_failed");
    return true;
}

QString runOfficeConversionJob(const QString& jobDir, const QString& executablePath, const QJsonObject& manifest,
                               QJsonObject* result)
{
    const QString jobId = manifest.value(QStringLiteral("jobId")).toString();
    const QString inputFile = manifest.value(QStringLiteral("inputFile")).toString();
    const QString expectedSha256 =
        QString::fromLatin1(manifest.value(QStringLiteral("inputSha256")).toString().toLatin1()).toLower();
    const qint64 inputSize = qint64(manifest.value(QStringLiteral("inputSize")).toDouble(-1));
    const qint64 deadlineAt = qint64(manifest.value(QStringLiteral("deadlineAt")).toDouble(0));
    if (!isSpoolJobId(jobId) || !isSafeSpoolName(inputFile) || expectedSha256.size() != 64 ||
        quint64(inputSize) > quint64(kOfficeSpoolMaxInputBytes) || deadlineAt < 1)
        return QStringLiteral("preview_worker_manifest_invalid");
    if (deadlineAt < nowSeconds())
        return QStringLiteral("conversion_timeout");

    const QString input = QDir(jobDir).filePath(inputFile);
    if (!isPlainRegularFile(input) || QFileInfo(input).size() != inputSize)
        return QStringLiteral("preview_worker_input_invalid");
    bool hashed = false;
    const QString inputSha256 = sha256OfFile(input, &hashed);
    if (!hashed || inputSha256 != expectedSha256)
        return QStringLiteral("preview_worker_input_hash_mismatch");

    WorkDirGuard work;
    work.path = QDir(jobDir).filePath(QStringLiteral("work"));
    const QString outDir = QDir(work.path).filePath(QStringLiteral("out"));
    const QString profileDir = QDir(work.path).filePath(QStringLiteral("profile"));
    // A scratch directory left by a worker that was killed mid-conversion may hold its output: start clean.
    QDir(work.path).removeRecursively();
    work.armed = QDir().mkpath(work.path);
    if (!QDir().mkpath(outDir) || !QDir().mkpath(profileDir))
        return QStringLiteral("preview_worker_workdir_failed");

    const QStringList arguments{
        QStringLiteral("--headless"),
        QStringLiteral("--nologo"),
        QStringLiteral("--nodefault"),
        QStringLiteral("--nolockcheck"),
        QStringLiteral("--nofirststartwizard"),
        QStringLiteral("-env:UserInstallation=%1").arg(QUrl::fromLocalFile(profileDir).toString(QUrl::FullyEncoded)),
        QStringLiteral("--convert-to"),
        QStringLiteral("pdf"),
        QStringLiteral("--outdir"),
        outDir,
        input};
    const qint64 waitMs = std::min(std::max((deadlineAt - nowSeconds()) * 1000, qint64(1)), kMaxConversionMs);
    const QString runCode = runConverter(executablePath, arguments, work.path, waitMs);
    if (!runCode.isEmpty())
        return runCode;

    const QString pdf = findOutputPdf(outDir, inputFile);
    if (pdf.isEmpty() || !usablePdf(pdf))
        return QStringLiteral("conversion_output_invalid");
    const QString target = QDir(jobDir).filePath(QStringLiteral("output.pdf"));
    QFile::remove(target);
    if (!QFile::copy(pdf, target))
        return QStringLiteral("preview_worker_publish_failed");
    bool outputHashed = false;
    const QString outputSha256 = sha256OfFile(target, &outputHashed);
    if (!outputHashed) {
        QFile::remove(target);
        return QStringLiteral("preview_worker_publish_failed");
    }
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    *result = QJsonObject{{QStringLiteral("version"), 1},
                          {QStringLiteral("jobId"), jobId},
                          {QStringLiteral("status"), QStringLiteral("succeeded")},
                          {QStringLiteral("inputSha256"), inputSha256},
                          {QStringLiteral("outputFile"), QStringLiteral("output.pdf")},
                          {QStringLiteral("outputSize"), double(QFileInfo(target).size())},
                          {QStringLiteral("outputSha256"), outputSha256},
                          {QStringLiteral("completedAt"), double(nowSeconds())}};
    return QString();
}

void setOfficeConversionCgroupsDisabledForTesting(bool disabled)
{
    g_cgroupsDisabledForTesting.storeRelaxed(disabled ? 1 : 0);
}

int runOfficePreviewWorker(const QString& spoolRoot, const QString& executablePath, bool once, QString* err)
{
    const auto exitWith = [err](int code, const char* text) {
        if (err)
            *err = QString::fromLatin1(text);
        return code;
    };
    const QString root = spoolRoot.trimmed();
    const QString executable = executablePath.trimmed();
    if (root.isEmpty() || QDir::isRelativePath(root) || executable.isEmpty() || QDir::isRelativePath(executable) ||
        !isPlainRegularFile(executable))
        return exitWith(64, "preview_worker_configuration_invalid");

    OfficeWorkerParent parent;
    if (!parent.open(getppid()))
        return exitWith(70, "preview_worker_supervisor_unavailable");

    QDir rootDir(root);
    for (const QString& state : officeSpoolStates())
        if (!QFileInfo(rootDir.filePath(state)).isDir() && !QDir().mkpath(rootDir.filePath(state)))
            return exitWith(73, "preview_worker_spool_unavailable");

    QLockFile lock(rootDir.filePath(QStringLiteral(".office-preview-worker.lock")));
    lock.setStaleLockTime(kWorkerLockStaleMs);
    if (!lock.tryLock(0))
        return exitWith(75, "preview_worker_already_running");
    removeAbandonedCgroups();
    logConversionConfinement();

    for (;;) {
        if (parent.ended())
            return 0;
        bool recovered = false;
        QString recoveryErr;
        if (!recoverRunningOfficeJobs(root, &recovered, &recoveryErr)) {
            if (err)
                *err = recoveryErr;
            return 74;
        }
        cleanOldEntries(rootDir.filePath(QStringLiteral("staging")), kStagingAgeSeconds, true);
        cleanOldEntries(rootDir.filePath(QStringLiteral("done")), kDoneAgeSeconds, false);

        const QString id = firstJobId(rootDir.filePath(QStringLiteral("pending")));
        if (!id.isEmpty()) {
            if (!rootDir.rename(QStringLiteral("pending/") + id, QStringLiteral("running/") + id))
                return exitWith(74, "preview_worker_claim_failed");
            const QString jobDir = rootDir.filePath(QStringLiteral("running/") + id);
            bool parsed = false;
            const QJsonObject manifest =
                readJsonObject(QDir(jobDir).filePath(QStringLiteral("manifest.json")), &parsed);
            const QString manifestSha256 = manifest.value(QStringLiteral("inputSha256")).toString();
            QJsonObject result;
            if (parsed && manifest.value(QStringLiteral("version")).toInt(0) == 1 &&
                manifest.value(QStringLiteral("jobId")).toString() == id) {
                const QString code = runOfficeConversionJob(jobDir, executable, manifest, &result);
                if (!code.isEmpty())
                    result = officeFailureResult(id, manifestSha256, code);
            } else {
                result = officeFailureResult(id, manifestSha256, QStringLiteral("preview_worker_manifest_invalid"));
            }
            if (!writeOfficeResultJson(jobDir, result))
                return exitWith(74, "preview_worker_result_write_failed");
            QDir(rootDir.filePath(QStringLiteral("done/") + id)).removeRecursively();
            if (!rootDir.rename(QStringLiteral("running/") + id, QStringLiteral("done/") + id))
                return exitWith(74, "preview_worker_publish_failed");
        }
        const bool worked = recovered || !id.isEmpty();
        if (once)
            return worked ? 0 : 75;
        if (!worked)
            QThread::msleep(kIdleMs);
    }
}

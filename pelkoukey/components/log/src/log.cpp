/*
 * Builds one text line per message in a shared buffer and appends it to a size-rotated file. Setup
 * runs from log_init through log_file_config, which picks the directory, creates it and opens the
 * file; only then are messages let through. Each message passes from logFormatMessage to
 * log_file_write, which takes a second lock and rotates before writing. log_deinit closes the file
 * and returns the state to where log_init can start again. Progress and failures of this machinery
 * go to syslog, because logging them here would re-enter the locks.
 */
#include "log.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace pelko {

namespace {

const char *const kLevelMark[6] = {"A/", "E/", "W/", "I/", "D/", "V/"};
// Bits choose the parts of the prefix: 0x01 mark, 0x02 tag, 0x04 time, 0x08 pid, 0x10 tid, 0x20
// file, 0x40 function, 0x80 line number. So 0x1F stops after the thread id, 0x9F adds the line
// number and 0xFF prints everything.
constexpr uint8_t kLevelFlags[6] = {0xFF, 0x1F, 0x1F, 0x1F, 0x9F, 0x9F};
// Levels above this are dropped before any formatting, so LOGD leaves no trace in the file.
constexpr int kMaxLevel = 3;

// lineMutex guards the line buffer and fileMutex guards the open file and its rotation. A message
// takes lineMutex first and fileMutex second; taking them the other way round could deadlock.
struct LogState {
    std::atomic<bool> started{false};
    std::atomic<bool> enabled{false};
    std::mutex lineMutex;
    std::mutex fileMutex;
    char line[kLogLineMax];
    std::string dir;  // set by log_set_path; empty means the default directory
    std::string path;
    FILE *file = nullptr;
    int fd = -1;
    bool configured = false;
    size_t maxSize = kLogRotateSize;
    int maxRotate = 1;
};

LogState &state() {
    static LogState *s = new LogState;  // never destroyed: lines may come from late destructors
    return *s;
}

const char *const kBuildDate = __DATE__;
const char *const kBuildTime = __TIME__;

bool isDirectory(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries XDG_DATA_HOME, HOME, APPDATA, the directory of the executable and finally /tmp. Every
// result ends in '/', which the caller needs because it appends the file name directly.
std::string defaultDirectory() {
    debugOutput("start get APPDATA path ...\n");
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    if (xdg && *xdg && strlen(xdg) < 260) {
        debugOutput("get APPDATA path succ\n");
        return std::string(xdg) + "/pelko-sdk/logs/";
    }
    if (home && *home && strlen(home) < 260) {
        debugOutput("get APPDATA path succ\n");
        return std::string(home) + "/.local/share/pelko-sdk/logs/";
    }
    debugOutput("get AppData/Roaming directory failed,now try to get with other fun!");
    const char *appdata = getenv("APPDATA");
    if (appdata && strlen(appdata) >= 1 && strlen(appdata) <= 259) {
        debugOutput("Get APPDATA path with  EnvironmentVariable succ\n");
        return std::string(appdata) + "/pelko-sdk/logs/";
    }
    char exe[PATH_MAX + 1] = {0};
    // readlink writes no terminator, so the string is built from the returned length. A program at
    // /opt/app/tool yields /opt/app/log/.
    ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
    if (n > 0) {
        std::string full(exe, size_t(n));
        size_t slash = full.rfind('/');
        if (slash != std::string::npos) return full.substr(0, slash) + "/log/";
    }
    debugOutput("get exec fullpath failed,use default log path!\n");
    return "/tmp/pelko/log/";
}

// Creates the missing levels from the left, one at every separator after the first character.
bool makeDirectories(const std::string &dir) {
    // Starting at 1 skips the root slash. "/a/b/" makes "/a" and then "/a/b", while "/a/b" makes
    // only "/a", so the last level needs its trailing '/'.
    for (size_t i = 1; i < dir.size(); ++i) {
        if (dir[i] != '/') continue;
        std::string level = dir.substr(0, i);
        if (isDirectory(level)) continue;
        // EEXIST is accepted because another process may create the level between the check and
        // mkdir.
        if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) break;
    }
    return isDirectory(dir);
}

// Ids are asked of the kernel once per thread (and again in a forked child), not per line.
std::atomic<long> g_pid{0};
thread_local long t_tid = 0;

// Runs in the child after fork. Only the forking thread survives there, so clearing its own t_tid
// is enough.
void forgetIds() {
    g_pid = 0;
    t_tid = 0;
}

long processId() {
    long pid = g_pid.load();
    if (pid == 0) {
        static std::once_flag atfork;
        // Registered once, since handlers cannot be removed and would pile up.
        std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, forgetIds); });
        pid = long(getpid());
        g_pid = pid;
    }
    return pid;
}

long threadId() {
    if (t_tid == 0) t_tid = long(syscall(SYS_gettid));
    return t_tid;
}

// Appends formatted text, stopping at the buffer's end; returns the new length.
size_t append(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// vsnprintf returns the length the full text would have had, hence the clamp: at length 2040, a
// 20-byte text returns 2047, the index of the terminator.
size_t append(char *buf, size_t len, const char *fmt, ...) {
    if (len >= kLogLineMax - 1) return len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, kLogLineMax - len, fmt, ap);
    va_end(ap);
    if (n < 0) return len;
    return std::min(len + size_t(n), kLogLineMax - 1);
}

}  // namespace

void debugOutput(const char *text) { syslog(LOG_DEBUG, "%s", text); }

const char *logFilePath() { return state().configured ? state().path.c_str() : ""; }

// Takes effect at the next log_file_config; an already open file stays where it is. Null and paths
// of 259 bytes or more are ignored, keeping the earlier setting.
void log_set_path(const char *dir) {
    if (!dir) return;
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.fileMutex);
    if (strlen(dir) < 259) s.dir = dir;
}

int log_file_config(const LogFileSpec &spec) {
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.fileMutex);
    // Closing first lets the function be called again to switch files without leaking the old
    // stream.
    if (s.file) {
        fclose(s.file);
        s.file = nullptr;
        s.fd = -1;
    }
    std::string dir = s.dir.empty() ? defaultDirectory() : s.dir;
    // No separator is added: a directory given without a trailing '/' is joined to the name.
    s.path = dir + spec.name;
    debugOutput(s.path.c_str());
    s.maxSize = spec.maxSize;
    s.maxRotate = spec.maxRotate;
    if (!isDirectory(dir)) {
        debugOutput("log file path not exist ,now start create it\n");
        if (!makeDirectories(dir)) {
            debugOutput("auto create log file path failed\n");
            return 1;
        }
        debugOutput("log file path create success\n");
    }
    // "a" makes each write land at the current end even with several processes, and "e" keeps the
    // descriptor out of programs started by exec.
    s.file = fopen(s.path.c_str(), "ae");
    if (!s.file) {
        debugOutput("log_file_config:fopen err\n");
        s.fd = -1;
        return 1;
    }
    debugOutput("log_file_config:fopen success,file\n");
    s.fd = fileno(s.file);
    return 0;
}

// Repeated calls return 0 at once. If the file cannot be opened, started stays false, so a later
// call tries again.
int log_init() {
    LogState &s = state();
    if (s.started.load()) return 0;
    if (!s.configured) {
        static const LogFileSpec spec = {"PelkoUKey.log", kLogRotateSize, 1};
        if (log_file_config(spec) != 0) return 1;
        s.configured = true;
    }
    s.started = true;
    // Must precede the greeting below, which would otherwise be dropped.
    s.enabled = true;
    logFormatMessage(LOG_LVL_INFO, "UKEY", __FILE__, __func__, __LINE__,
                     "log is initialize success, current library compile data:%s, time:%s", kBuildDate, kBuildTime);
    return 0;
}

// The size is tested before the write, so a file can exceed maxSize by the last line written to
// it.
void log_file_write(const char *line, size_t length) {
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.fileMutex);
    if (!s.file || s.fd <= 0) return;
    // The open file's size: the end offset is the size, and seeking an appending descriptor moves
    // nothing that matters (every write lands at the end), while costing less than a full fstat.
    off_t openSize = lseek(s.fd, 0, SEEK_END);
    if (openSize >= 0 && size_t(openSize) > s.maxSize) {
        struct stat atPath;
        // Another process may have rotated the file already: then only reopen the path.
        if (stat(s.path.c_str(), &atPath) == 0 && size_t(atPath.st_size) > s.maxSize) {
            fclose(s.file);
            s.file = nullptr;
            s.fd = -1;
            char from[PATH_MAX + 16], to[PATH_MAX + 16];
            // The oldest copy goes first to make room. With maxRotate 3, ".2" is removed, ".1"
            // becomes ".2", ".0" becomes ".1" and the live file becomes ".0".
            snprintf(from, sizeof from, "%s.%d", s.path.c_str(), s.maxRotate - 1);
            if (access(from, F_OK) == 0) remove(from);
            // Counts down so that each target name is already vacated; counting up would overwrite
            // the next copy.
            for (int n = s.maxRotate - 1; n >= 0; --n) {
                snprintf(from, sizeof from, "%s.%d", s.path.c_str(), n);
                snprintf(to, sizeof to, "%s.%d", s.path.c_str(), n + 1);
                if (access(from, F_OK) == 0) rename(from, to);
            }
            snprintf(to, sizeof to, "%s.0", s.path.c_str());
            if (access(s.path.c_str(), F_OK) == 0) rename(s.path.c_str(), to);
        } else {
            fclose(s.file);
            s.file = nullptr;
            s.fd = -1;
        }
        s.file = fopen(s.path.c_str(), "ae");
        if (!s.file) return;
        s.fd = fileno(s.file);
    }
    fwrite(line, 1, length, s.file);
    // Pushes the line to the kernel, so the next lseek sees the true size and a crash does not
    // lose it.
    fflush(s.file);
}

// An info line looks like "I/UKEY [time pid:100  tid:101] text". lineMutex is held until the write
// returns, because the buffer is shared by all threads.
void logFormatMessage(int level, const char *tag, const char *file, const char *func, long line, const char *fmt,
                      ...) {
    LogState &s = state();
    if (!s.enabled.load() || level > kMaxLevel || level < 0) return;
    std::lock_guard<std::mutex> lock(s.lineMutex);
    char *buf = s.line;
    memset(buf, 0, kLogLineMax);
    size_t len = 0;
    uint8_t flags = kLevelFlags[level];
    if (flags & 0x01) len = append(buf, len, "%s", kLevelMark[level]);
    if (flags & 0x02) len = append(buf, len, "%-4s ", tag ? tag : "");
    if (flags & (0x04 | 0x08 | 0x10)) {
        len = append(buf, len, "[");
        if (flags & 0x04) {
            struct timeval tv;
            gettimeofday(&tv, nullptr);
            struct tm tm;
            localtime_r(&tv.tv_sec, &tm);
            len = append(buf, len, "%4d-%02d-%02d %02d:%02d:%02d:%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000));
            if (flags & (0x08 | 0x10)) len = append(buf, len, " ");
        }
        if (flags & 0x08) {
            len = append(buf, len, "pid:%ld", processId());
            if (flags & 0x10) len = append(buf, len, " ");
        }
        if (flags & 0x10) len = append(buf, len, " tid:%ld", threadId());
        len = append(buf, len, "] ");
    }
    if (flags & (0x20 | 0x40 | 0x80)) {
        len = append(buf, len, "(");
        if (flags & 0x20) {
            len = append(buf, len, "%s", file ? file : "");
            if (flags & 0x40) len = append(buf, len, " ");
            else if (flags & 0x80) len = append(buf, len, ":");
        }
        if (flags & 0x40) {
            len = append(buf, len, "%s", func ? func : "");
            if (flags & 0x80) len = append(buf, len, ":");
        }
        if (flags & 0x80) {
            char number[8];
            snprintf(number, 5, "%ld", line);
            len = append(buf, len, "%s", number);
        }
        len = append(buf, len, ")");
    }
    if (len < kLogLineMax - 1) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, kLogLineMax - len, fmt, ap);
        va_end(ap);
        if (n > 0) len = std::min(len + size_t(n), kLogLineMax - 1);
    }
    if (len < kLogLineMax - 1) buf[len++] = '\n';
    log_file_write(buf, len);
}

// Clearing configured makes the next log_init open the file again.
void log_file_deinit() {
    LogState &s = state();
    {
        std::lock_guard<std::mutex> lock(s.fileMutex);
        if (s.file) fclose(s.file);
        s.file = nullptr;
        s.fd = -1;
        s.configured = false;
    }
    debugOutput("[log_file_deinit]relsease log file lock end!\n");
}

void log_deinit() {
    LogState &s = state();
    // Turned off before the file closes, so new messages stop early; one already past the check
    // finds no file and writes nothing.
    s.enabled = false;
    log_file_deinit();
    s.started = false;
    std::lock_guard<std::mutex> lock(s.fileMutex);
    s.dir.clear();
}

}  // namespace pelko

/*
 * Implements named locks that exclude both threads and processes. takeLock maps a name to a file
 * path, finds or creates the NamedMutex for it, settles ownership among the threads of this
 * process and only then calls flock on the shared descriptor. releaseSharedMutex undoes this when
 * the owner's last nested hold ends. The registry keeps its records and descriptors for the life
 * of the process, so a NamedMutex pointer stays valid after release. acquireLockPair builds on
 * this to hold two related names together.
 */
#include "named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "skf.h"
#include "ukey_port.h"

namespace pelko {

// m protects owner and depth for short moments only; the lock itself is held while depth is above
// 0, and owner has meaning only then.
struct NamedMutex {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    int depth = 0;
    // One descriptor per path serves the whole process: flock belongs to the open file, so a
    // second open of the same path would compete with the first.
    int fd = -1;
};

namespace {

std::mutex g_registryMutex;
std::unordered_map<std::string, NamedMutex *> g_registry;  // by lock file path; kept for the process
std::atomic<uint64_t> g_fileOpens{0};

// lstat is used so that a symbolic link doesn't pass as a directory. An existing directory is
// accepted with its mode unchanged.
bool ensureDirectory(const std::string &dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // EEXIST means another process created the entry after the first lstat; the last lstat then
    // decides whether it is a directory.
    if (mkdir(dir.c_str(), 01777) != 0 && errno != EEXIST) return false;
    chmod(dir.c_str(), 01777);  // the umask must not narrow who may take the locks
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the result a single path component: "Global\T1_EX" becomes "Global_T1_EX".
std::string fileNameFor(const std::string &name) {
    std::string out = name;
    for (char &c : out)
        if (c == '/' || c == '\\') c = '_';
    return out;
}

int openLockFile(const std::string &path) {
    // O_EXCL tells whether this process created the file, which decides if its mode may be set.
    // O_CLOEXEC keeps an executed child program from inheriting the descriptor and with it the
    // lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fchmod(fd, 0666);  // only on a file this process has just created
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd >= 0) ++g_fileOpens;
    return fd;
}

int takeLock(const std::string &name, NamedMutex **out) {
    *out = nullptr;
    std::string dir = lockDirectory();
    if (dir.empty()) return EACCES;
    std::string path = dir + "/" + fileNameFor(name);
    NamedMutex *m = nullptr;
    {
        // Held across lookup, open and insert, so two threads asking for a new name can't both
        // open its file.
        std::lock_guard<std::mutex> lock(g_registryMutex);
        auto it = g_registry.find(path);
        if (it != g_registry.end()) {
            m = it->second;
        } else {
            int fd = openLockFile(path);
            if (fd < 0) return errno ? errno : EIO;
            m = new NamedMutex;
            m->fd = fd;
            g_registry.emplace(path, m);
        }
    }
    std::unique_lock<std::mutex> lk(m->m);
    auto me = std::this_thread::get_id();
    // A nested take only counts up and leaves the file lock alone; after two takes, two releases
    // are needed.
    if (m->depth > 0 && m->owner == me) {
        ++m->depth;
        *out = m;
        return 0;
    }
    m->cv.wait(lk, [&] { return m->depth == 0; });
    m->owner = me;
    m->depth = 1;
    // flock can block for long, so m is released first; depth is already 1, which keeps other
    // threads waiting on cv.
    lk.unlock();
    // Only the owning thread of this process reaches flock, so the file lock stands for the process.
    while (flock(m->fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        // Ownership is handed back before returning, otherwise the threads waiting on cv would
        // never get their turn. errno was saved first because later calls may change it.
        lk.lock();
        m->depth = 0;
        m->owner = std::thread::id();
        m->cv.notify_one();
        return err;
    }
    *out = m;
    return 0;
}

}  // namespace

std::string lockDirectory() {
    // Every command takes several named locks: the directory is made once per place, not per lock.
    static std::mutex cacheMutex;
    static std::string cachedShared, cachedDir;
    static bool cached = false;
    std::string shared = port::sharedStateDir();
    std::lock_guard<std::mutex> lock(cacheMutex);
    // The cache holds only while port::sharedStateDir() returns the same value. A failed search
    // isn't cached, so the next call tries again.
    if (cached && shared == cachedShared) return cachedDir;
    std::string dir;
    if (!shared.empty()) {
        dir = shared + "/.pelko-locks";
        if (!ensureDirectory(dir)) dir.clear();
    } else if (ensureDirectory("/run/lock/pelko-ukey")) {
        dir = "/run/lock/pelko-ukey";
    } else if (ensureDirectory("/tmp/pelko-ukey")) {
        dir = "/tmp/pelko-ukey";
    }
    if (!dir.empty()) {
        cachedShared = shared;
        cachedDir = dir;
        cached = true;
    }
    return dir;
}

uint64_t lockFileOpens() { return g_fileOpens.load(); }

int createSharedMutex(const std::string &name, NamedMutex **out) { return takeLock(name, out); }

// "Token1" and "TOKEN1" name the same lock here, whereas createSharedMutex keeps them apart.
int createSharedMutexW(const std::string &name, NamedMutex **out) {
    std::string upper = name;
    for (char &c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return takeLock(upper, out);
}

void releaseSharedMutex(NamedMutex *m) {
    if (!m) return;
    std::lock_guard<std::mutex> lk(m->m);
    // A release by a thread that isn't the owner is ignored, as is one without a matching take.
    if (m->depth <= 0 || m->owner != std::this_thread::get_id()) return;
    if (--m->depth == 0) {
        // Unlocking the file must happen while m is held: a new owner uses the same descriptor,
        // and a late LOCK_UN would drop the lock it had just taken.
        flock(m->fd, LOCK_UN);
        m->owner = std::thread::id();
        m->cv.notify_one();
    }
}

// Fails with SAR_MEMORYERR or with an errno value cast to uint32_t. Taking the two names in one
// fixed order keeps two callers of the same pair from each holding one half.
uint32_t acquireLockPair(const std::string &name, UkeyLockPair **out) {
    *out = nullptr;
    auto *pair = new (std::nothrow) UkeyLockPair;
    if (!pair) return SAR_MEMORYERR;
    int rc = createSharedMutex(name, &pair->local);
    if (rc != 0) {
        delete pair;
        return uint32_t(rc);
    }
    rc = createSharedMutex("Global\\" + name + "_EX", &pair->global);
    if (rc != 0) {
        releaseSharedMutex(pair->local);
        delete pair;
        return uint32_t(rc);
    }
    *out = pair;
    return 0;
}

// Must run on the thread that acquired the pair, since releaseSharedMutex ignores other threads
// and the pair is freed either way.
void releaseLockPair(UkeyLockPair *pair) {
    if (!pair) return;
    releaseSharedMutex(pair->local);
    releaseSharedMutex(pair->global);
    delete pair;
}

}  // namespace pelko

#include "upload/vyrn_incoming_chunks.h"

#include "upload/vyrn_upload_internal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using upload_detail::kIoBlockBytes;
using upload_detail::Sha256Stream;

namespace {

// Bodies followed at once; a body that arrives beyond them is hashed by its acknowledgement as before.
constexpr size_t kMaxFollowing = 32;
// Bytes read and hashed between two requests for their write-back.
constexpr qint64 kWriteBackStep = 8 * kIoBlockBytes;
// How often a follower that reached the end of what the proxy wrote looks for more.
constexpr auto kPollInterval = std::chrono::milliseconds(2);
// Finished bodies are kept this long (and at most kMaxKept of them) for their acknowledgements.
constexpr auto kKeepFor = std::chrono::minutes(2);
constexpr size_t kMaxKept = 256;
// The longest an acknowledgement waits for a follower to read the last bytes of its chunk.
constexpr auto kLongestWait = std::chrono::seconds(10);
// A body that gained no byte for this long was given up by the proxy (which waits a minute between two reads of a
// chunk PUT's body); its follower stops and the file is removed.
constexpr auto kStalledAfter = std::chrono::minutes(2);

using Key = std::pair<dev_t, ino_t>;

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

struct Body {
    QByteArray name;  // in the folder
    int fd = -1;
    bool ended = false;  // the proxy moved the file out of the folder (or removed it): no byte is added any more
    bool done = false;   // the follower stopped; digest is set when it read the whole file
    QByteArray digest;
    struct stat last {};  // the file as the follower last saw it, after its last byte
    std::chrono::steady_clock::time_point doneAt;
    std::thread thread;
};

struct VyrnIncomingChunks::State {
    QString folder;
    int inotifyFd = -1;
    int wakeFd = -1;
    std::thread watcher;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::map<Key, std::shared_ptr<Body>> bodies;             // every followed body, finished ones included
    std::map<QByteArray, std::shared_ptr<Body>> byName;      // the bodies still in the folder
    std::vector<std::shared_ptr<Body>> replaced;             // bodies whose inode a later body took over

    void watch();
    void start(const QByteArray& name);
    void removeAbandoned(const QByteArray& name, const struct stat* expected);
    void sweepStale();
    void follow(const std::shared_ptr<Body>& body);
    void pruneLocked();
    void stop();

    // The followers alive in the process.
    static std::mutex& registryMutex();
    static std::vector<std::shared_ptr<State>>& registry();
};

std::mutex& VyrnIncomingChunks::State::registryMutex()
{
    static auto* mutex = new std::mutex();  // never destroyed, like the registry
    return *mutex;
}

std::vector<std::shared_ptr<VyrnIncomingChunks::State>>& VyrnIncomingChunks::State::registry()
{
    // Never destroyed: an acknowledgement may look at it while the process exits.
    static auto* states = new std::vector<std::shared_ptr<State>>();
    return *states;
}

void VyrnIncomingChunks::State::watch()
{
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const ssize_t got = ::read(inotifyFd, buffer, sizeof buffer);
        if (got <= 0)
            continue;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Some moves may be lost: every body ends where it stands. A body the proxy is still writing then
                // ends short of its last bytes, and its acknowledgement, seeing another size, hashes the chunk.
                std::lock_guard<std::mutex> lock(mutex);
                for (auto& entry : byName)
                    entry.second->ended = true;
                byName.clear();
                changed.notify_all();
                continue;
            }
            if (event->len == 0 || (event->mask & IN_ISDIR))
                continue;
            const QByteArray name(event->name);
            if (event->mask & IN_CREATE) {
                start(name);
            } else if (event->mask & IN_CLOSE_WRITE) {
                // The proxy renames a finished body out of the folder before it closes it, and removes a body it
                // gave up itself: a body closed while still here lost its writer (a killed worker). Its partial
                // plain bytes go at once; nothing will ever move it into place.
                removeAbandoned(name, nullptr);
            } else if (event->mask & (IN_MOVED_FROM | IN_DELETE)) {
                std::lock_guard<std::mutex> lock(mutex);
                const auto found = byName.find(name);
                if (found != byName.end()) {
                    found->second->ended = true;
                    byName.erase(found);
                    changed.notify_all();
                }
            }
        }
    }
}

void VyrnIncomingChunks::State::start(const QByteArray& name)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || byName.size() >= kMaxFollowing)
        return;
    pruneLocked();
    const QByteArray path = QFile::encodeName(folder) + '/' + name;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;  // already moved on: its acknowledgement reads it
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    auto body = std::make_shared<Body>();
    body->name = name;
    body->fd = fd;
    std::shared_ptr<Body>& slot = bodies[Key(st.st_dev, st.st_ino)];
    if (slot)
        replaced.push_back(slot);
    slot = body;
    byName[name] = body;
    body->thread = std::thread([this, body] { follow(body); });
}

// Reads the body as the proxy writes it, hashing each block and asking for the write-back of what it read, until
// the body left the folder and every byte is read.
void VyrnIncomingChunks::State::follow(const std::shared_ptr<Body>& body)
{
    Sha256Stream sha;
    QByteArray buffer(kIoBlockBytes, Qt::Uninitialized);
    qint64 hashed = 0;
    qint64 writtenBack = 0;
    bool whole = false;
    bool stalled = false;
    auto progressAt = std::chrono::steady_clock::now();
    for (;;) {
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                break;
            // Read before the read below: once the body has left the folder, a read that finds no more bytes
            // has found its end.
            ended = body->ended;
        }
        const ssize_t got = ::pread(body->fd, buffer.data(), size_t(buffer.size()), hashed);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (got > 0) {
            sha.add(buffer.constData(), got);
            hashed += got;
            progressAt = std::chrono::steady_clock::now();
            if (hashed - writtenBack >= kWriteBackStep) {
                ::sync_file_range(body->fd, writtenBack, hashed - writtenBack, SYNC_FILE_RANGE_WRITE);
                writtenBack = hashed;
            }
            continue;
        }
        if (ended) {
            struct stat st {};
            whole = ::fstat(body->fd, &st) == 0 && st.st_size == hashed && sha.ok();
            body->last = st;
            break;
        }
        if (std::chrono::steady_clock::now() - progressAt > kStalledAfter) {
            stalled = true;
            break;
        }
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kPollInterval, [&] { return stopping || body->ended; });
    }
    if (hashed > writtenBack)
        ::sync_file_range(body->fd, writtenBack, hashed - writtenBack, SYNC_FILE_RANGE_WRITE);
    const QByteArray digest = whole ? sha.finish() : QByteArray();
    if (stalled) {
        struct stat st {};
        if (::fstat(body->fd, &st) == 0)
            removeAbandoned(body->name, &st);
    }
    ::close(body->fd);
    std::lock_guard<std::mutex> lock(mutex);
    const auto named = byName.find(body->name);
    if (named != byName.end() && named->second == body)
        byName.erase(named);  // a stalled body frees its place
    body->fd = -1;
    body->digest = digest.size() == 32 ? digest : QByteArray();
    body->done = true;
    body->doneAt = std::chrono::steady_clock::now();
    changed.notify_all();
}

// Removes the body `name` from the folder; with `expected`, only while the name still holds that file.
void VyrnIncomingChunks::State::removeAbandoned(const QByteArray& name, const struct stat* expected)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = byName.find(name);
        if (found != byName.end()) {
            found->second->ended = true;
            byName.erase(found);
            changed.notify_all();
        }
    }
    const QByteArray path = QFile::encodeName(folder) + '/' + name;
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    if (expected && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino))
        return;
    if (::unlink(path.constData()) == 0)
        qWarning("removed the partial chunk body %s that the front proxy left in %s (its writer ended before the "
                 "body was complete)",
                 name.constData(), qUtf8Printable(folder));
}

// The bodies already in the folder when the follower starts: one older than any body the proxy could still be
// writing is gone at once (its proxy was killed while no follower watched); a younger one is followed from its
// first byte, so that it is moved into place by a live proxy or removed once it stalls.
void VyrnIncomingChunks::State::sweepStale()
{
    const auto stale = std::chrono::duration_cast<std::chrono::seconds>(kStalledAfter).count();
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& file : files) {
        const QByteArray name = QFile::encodeName(file.fileName());
        if (file.lastModified().secsTo(QDateTime::currentDateTimeUtc()) > stale)
            removeAbandoned(name, nullptr);
        else
            start(name);
    }
}

void VyrnIncomingChunks::State::pruneLocked()
{
    const auto now = std::chrono::steady_clock::now();
    size_t finished = 0;
    for (const auto& entry : bodies)
        finished += entry.second->done ? 1 : 0;
    for (auto it = bodies.begin(); it != bodies.end();) {
        Body& body = *it->second;
        if (body.done && (now - body.doneAt > kKeepFor || finished > kMaxKept)) {
            if (body.thread.joinable())
                body.thread.join();  // it has set done: only its return is left
            it = bodies.erase(it);
            --finished;
        } else {
            ++it;
        }
    }
    for (auto it = replaced.begin(); it != replaced.end();) {
        if ((*it)->done) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = replaced.erase(it);
        } else {
            ++it;
        }
    }
}

void VyrnIncomingChunks::State::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        changed.notify_all();
    }
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t wrote = ::write(wakeFd, &one, sizeof one);
    }
    if (watcher.joinable())
        watcher.join();
    std::vector<std::shared_ptr<Body>> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& entry : bodies)
            all.push_back(entry.second);
        all.insert(all.end(), replaced.begin(), replaced.end());
        bodies.clear();
        replaced.clear();
        byName.clear();
    }
    for (auto& body : all) {
        if (body->thread.joinable())
            body->thread.join();
    }
    if (inotifyFd >= 0)
        ::close(inotifyFd);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

VyrnIncomingChunks::VyrnIncomingChunks(const QString& folder) : state_(std::make_shared<State>())
{
    state_->folder = folder;
    state_->inotifyFd = ::inotify_init1(IN_CLOEXEC);
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (state_->inotifyFd < 0 || state_->wakeFd < 0 ||
        ::inotify_add_watch(state_->inotifyFd, QFile::encodeName(folder).constData(),
                            IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR) < 0) {
        if (state_->inotifyFd >= 0)
            ::close(state_->inotifyFd);
        state_->inotifyFd = -1;
        return;
    }
    // Watching first, then the sweep: a body created in between is either followed or fresh enough to stay.
    state_->sweepStale();
    State* state = state_.get();
    state_->watcher = std::thread([state] { state->watch(); });
    std::lock_guard<std::mutex> lock(State::registryMutex());
    State::registry().push_back(state_);
}

VyrnIncomingChunks::~VyrnIncomingChunks()
{
    {
        std::lock_guard<std::mutex> lock(State::registryMutex());
        auto& states = State::registry();
        for (auto it = states.begin(); it != states.end(); ++it) {
            if (*it == state_) {
                states.erase(it);
                break;
            }
        }
    }
    state_->stop();
}

bool VyrnIncomingChunks::watching() const
{
    return state_->inotifyFd >= 0;
}

bool VyrnIncomingChunks::following(int fd) const
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->bodies.count(Key(st.st_dev, st.st_ino)) != 0;
}

namespace {

std::mutex& processFollowersMutex()
{
    static auto* mutex = new std::mutex();
    return *mutex;
}

// The followers of followDataRoot, one per data root. Never destroyed: acknowledgements may still ask while the
// process exits; they are stopped at exit instead (see followDataRoot).
std::map<QString, std::unique_ptr<VyrnIncomingChunks>>& processFollowers()
{
    static auto* followers = new std::map<QString, std::unique_ptr<VyrnIncomingChunks>>();
    return *followers;
}

// At exit the threads of the process's followers end before the libraries they use are torn down (a body taken
// up just then started its hash inside OpenSSL's clean-up). An acknowledgement still asking then finds no
// follower and hashes the chunk itself.
void stopProcessFollowers()
{
    std::map<QString, std::unique_ptr<VyrnIncomingChunks>> stopping;
    {
        std::lock_guard<std::mutex> lock(processFollowersMutex());
        stopping.swap(processFollowers());
    }
    stopping.clear();
}

}  // namespace

void VyrnIncomingChunks::followDataRoot(const QString& dataRoot)
{
    std::lock_guard<std::mutex> lock(processFollowersMutex());
    auto& followers = processFollowers();
    if (dataRoot.isEmpty() || followers.count(dataRoot) != 0)
        return;
    // The server usually starts before the front proxy, which makes its body folder only at its own start: made
    // here with the data root's own permissions, so that a body is followed from the proxy's first PUT on. A
    // follower that could not watch is not kept, and the next call tries again.
    const QString folder = dataRoot + QStringLiteral("/incoming");
    if (!QFileInfo::exists(folder) && QFileInfo(dataRoot).isDir() && QDir().mkdir(folder))
        QFile::setPermissions(folder, QFileInfo(dataRoot).permissions());
    auto follower = std::make_unique<VyrnIncomingChunks>(folder);
    if (!follower->watching())
        return;
    static const bool stopAtExit = [] {
        // OpenSSL's own clean-up is registered by its first initialisation; registered after it, ours runs first.
        // (A call without options returns at once and initialises nothing.)
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        return std::atexit(stopProcessFollowers) == 0;
    }();
    (void)stopAtExit;
    followers[dataRoot] = std::move(follower);
}

QByteArray VyrnIncomingChunks::followedHash(int fd)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return QByteArray();
    std::vector<std::shared_ptr<State>> states;
    {
        std::lock_guard<std::mutex> lock(State::registryMutex());
        states = State::registry();
    }
    for (const auto& state : states) {
        std::unique_lock<std::mutex> lock(state->mutex);
        const auto found = state->bodies.find(Key(now.st_dev, now.st_ino));
        if (found == state->bodies.end())
            continue;
        const std::shared_ptr<Body> body = found->second;
        if (!state->changed.wait_for(lock, kLongestWait, [&] { return body->done || state->stopping; }) ||
            !body->done || body->digest.isEmpty())
            return QByteArray();
        const struct stat& seen = body->last;
        if (seen.st_size != now.st_size || !sameTime(seen.st_mtim, now.st_mtim) ||
            !sameTime(seen.st_ctim, now.st_ctim))
            return QByteArray();
        return body->digest;
    }
    return QByteArray();
}

// The simulated SCSI port: every subdirectory of $PELKO_UKEY_SIM_DIR holding a token.json is a
// plugged token (in name order; names beginning with "." are not tokens). The device table and
// the lock files live in that directory too, so parallel tests never share them.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "../../../pelkoukey/src/ukey_port.h"
#include "ukey_sim_token.h"

namespace pelko::port {

namespace {

// State behind one open handle: the token folder and the framed answer that request() keeps
// between command 0x01, which fills it, and 0x02, which fetches it. An empty reply means there is
// nothing to fetch.
struct SimDevice {
    std::string dir;
    std::vector<uint8_t> reply;
};

std::string simDir() {
    const char *d = getenv("PELKO_UKEY_SIM_DIR");
    return d ? std::string(d) : std::string();
}

bool hasTokenFile(const std::string &dir) {
    struct stat st;
    return stat((dir + "/token.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> listInterfaces() {
    std::vector<std::string> names;
    std::string root = simDir();
    if (root.empty()) return {};
    DIR *d = opendir(root.c_str());
    if (!d) return {};
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = root + "/" + e->d_name;
        if (hasTokenFile(path)) names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (auto &n : names) out.push_back(root + "/" + n);
    // The cut comes after the sort, so with more than 127 tokens the ones first in name order are
    // kept, whatever order readdir() gave.
    if (out.size() > 127) out.resize(127);
    return out;
}

// The handle is the address of a heap SimDevice, owned by the caller until close(). It keeps the
// path and no descriptor, so each later request looks the token's files up again.
Handle open(const std::string &path, int *error) {
    if (!hasTokenFile(path)) {
        if (error) *error = ENOENT;
        return kInvalid;
    }
    auto *dev = new SimDevice;
    dev->dir = path;
    return reinterpret_cast<Handle>(dev);
}

void close(Handle h) {
    if (h != kInvalid) delete reinterpret_cast<SimDevice *>(h);
}

// FNV-1a over the folder's last path component, reduced to 0..999999. The number depends on the
// name alone, so each process computes the same one without shared state.
int deviceNumber(Handle h) {
    const std::string &dir = reinterpret_cast<SimDevice *>(h)->dir;
    std::string name = dir.substr(dir.rfind('/') + 1);
    uint32_t hash = 2166136261u;
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    return int(hash % 1000000u);
}

bool inquiry(Handle h, uint8_t data[36]) {
    ukeysim::Inquiry inq;
    if (!ukeysim::readInquiry(reinterpret_cast<SimDevice *>(h)->dir, &inq)) return false;
    std::memset(data, 0, 36);
    // Blanks fill bytes 8 to 35 before the copies, so a short vendor (8 bytes at 8) or product (16
    // bytes at 16) ends in spaces; longer text is cut.
    std::memset(data + 8, ' ', 28);
    std::memcpy(data + 8, inq.vendor.data(), std::min<size_t>(8, inq.vendor.size()));
    std::memcpy(data + 16, inq.product.data(), std::min<size_t>(16, inq.product.size()));
    return true;
}

// One exchange takes two calls: 0x01 runs the frame and stores the answer, 0x02 collects it. Each
// check that fails leaves the switch by break and ends in EIO at the bottom.
bool request(Handle h, const uint8_t *cdb, int cdbLength, Direction dir, uint8_t *data, uint32_t length, uint32_t,
             RequestStatus *status) {
    auto *dev = reinterpret_cast<SimDevice *>(h);
    *status = RequestStatus();
    if (cdbLength < 2 || cdb[0] != 0xFE) {
        status->error = EIO;
        return false;
    }
    switch (cdb[1]) {
    case 0x01: {
        if (dir != Direction::ToDevice || length < 5 || length > 2048) break;
        ukeysim::logFrame(dev->dir, "req", data, length);
        // The last byte tells how many padding bytes (1 to 4) end the transfer: a 7-byte frame
        // arrives as 8 bytes ending in 1, and processFrame() gets the 7.
        size_t p = data[length - 1];
        if (p < 1 || p > 4 || p > length) break;
        std::vector<uint8_t> answer = ukeysim::processFrame(dev->dir, data, length - p);
        // Answers are padded the same way and get at least one byte: a 6-byte answer gets 2, an
        // 8-byte answer gets 4.
        size_t q = 4 - (answer.size() % 4);
        dev->reply.assign(2048, 0);
        size_t l = answer.size() + q;
        // Bytes 6 and 7 hold the big-endian length including padding, and the answer starts at 8.
        // A bare 2-byte status gives the length 4.
        dev->reply[6] = uint8_t(l >> 8);
        dev->reply[7] = uint8_t(l);
        std::memcpy(dev->reply.data() + 8, answer.data(), answer.size());
        std::memset(dev->reply.data() + 8 + answer.size(), int(q), q);
        return true;
    }
    case 0x02:
        if (dir != Direction::FromDevice || length != 2048 || dev->reply.empty()) break;
        std::memcpy(data, dev->reply.data(), 2048);
        ukeysim::logFrame(dev->dir, "rsp", dev->reply.data() + 8, (size_t(dev->reply[6]) << 8) | dev->reply[7]);
        // A reply can be fetched once; a second 0x02 without a new 0x01 fails with EIO.
        dev->reply.clear();
        return true;
    case 0x03:
    case 0x04: {
        if (cdbLength != 9) break;
        uint32_t lba = (uint32_t(cdb[2]) << 24) | (uint32_t(cdb[3]) << 16) | (uint32_t(cdb[4]) << 8) | cdb[5];
        uint32_t count = (uint32_t(cdb[7]) << 8) | cdb[8];
        uint8_t range[8] = {uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                            uint8_t(count >> 8), uint8_t(count)};
        ukeysim::logFrame(dev->dir, cdb[1] == 0x03 ? "wr" : "rd", range, 6);
        auto outcome = ukeysim::sectors(dev->dir, cdb[1] == 0x03, lba, count, data, length);
        if (outcome == ukeysim::SectorOutcome::Ok) return true;
        status->error = EIO;
        if (outcome == ukeysim::SectorOutcome::Refused) {
            // Fixed-format sense data: key 5 is illegal request and code 0x20 an invalid operation
            // code. A plain failure reports EIO without sense, so callers can tell the two apart.
            status->haveSense = true;
            status->sense[0] = 0x70;
            status->sense[2] = 0x05;
            status->sense[12] = 0x20;
        }
        return false;
    }
    default: break;
    }
    status->error = EIO;
    return false;
}

std::string sharedStateDir() { return simDir(); }

// Plugging and unplugging are token folders created or moved into the simulation directory and
// deleted or moved out of it; the files ".power-suspend" and ".power-resume" appearing there stand
// for the machine going to sleep and waking up. Other files there (locks, the device table) and
// folders beginning with "." are not devices. The directory is the one set when the monitor starts.
struct ChangeSource {
    int fd = -1;
    int watch = -1;
    std::string dir;
    // One read() can bring several events, so they queue here and nextChange() hands them out one
    // at a time.
    std::vector<DeviceChange> pending;
};

namespace {

bool watchDir(ChangeSource *s) {
    s->dir = simDir();
    s->watch = inotify_add_watch(s->fd, s->dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM);
    return s->watch >= 0;
}

}  // namespace

ChangeSource *openChangeSource() {
    auto *s = new ChangeSource;
    s->fd = inotify_init1(IN_CLOEXEC);
    if (s->fd < 0 || !watchDir(s)) {
        // The leading :: is needed: inside this namespace a plain close() finds the one that takes
        // a Handle.
        if (s->fd >= 0) ::close(s->fd);
        delete s;
        return nullptr;
    }
    return s;
}

// Serves queued changes first and otherwise blocks in read(). Events that mean nothing here leave
// the queue empty, so the loop reads again; false means the read failed or ended.
bool nextChange(ChangeSource *s, DeviceChange *change) {
    alignas(inotify_event) char buf[4096];
    while (s->pending.empty()) {
        ssize_t n = read(s->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (char *at = buf; at < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(at);
            // Records vary in size: the header is followed by e->len bytes of name, so the step
            // must include both.
            at += sizeof(inotify_event) + e->len;
            std::string name = e->len ? std::string(e->name) : std::string();
            if (!(e->mask & IN_ISDIR)) {
                if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && name == ".power-suspend")
                    s->pending.push_back(DeviceChange::Suspend);
                if ((e->mask & (IN_CREATE | IN_MOVED_TO)) && name == ".power-resume")
                    s->pending.push_back(DeviceChange::Resume);
                continue;
            }
            if (name.empty() || name[0] == '.') continue;
            // A folder renamed within the directory produces both move events, and so a Removal
            // and an Arrival.
            if (e->mask & (IN_CREATE | IN_MOVED_TO)) s->pending.push_back(DeviceChange::Arrival);
            if (e->mask & (IN_DELETE | IN_MOVED_FROM)) s->pending.push_back(DeviceChange::Removal);
        }
    }
    *change = s->pending.front();
    s->pending.erase(s->pending.begin());
    return true;
}

}  // namespace pelko::port

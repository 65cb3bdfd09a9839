// The SG_IO port: real tokens behind /dev/sgN.
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "dev_monitor.h"
#include "sg_io.h"
#include "ukey_port.h"

namespace pelko::port {

// Paths come from sysfs's scsi_generic class combined with the device nodes under /dev.
std::vector<std::string> listInterfaces() { return sg::listCdromInterfaces("/sys/class/scsi_generic", "/dev"); }

Handle open(const std::string &path, int *error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return kInvalid;
    }
    return fd;
}

void close(Handle h) {
    // kInvalid is -1, so closing a handle that never opened does nothing.
    if (h >= 0) ::close(int(h));
}

// The minor number of the character device: /dev/sg3 gives 3. Anything that is not a character
// device gives -1, the port's value for an unknown number.
int deviceNumber(Handle h) {
    struct stat st;
    if (fstat(int(h), &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
    return int(minor(st.st_rdev));
}

bool request(Handle h, const uint8_t *cdb, int cdbLength, Direction dir, uint8_t *data, uint32_t length,
             uint32_t timeoutMs, RequestStatus *status) {
    sg_io_hdr_t hdr;
    uint8_t sense[sg::kSenseLength] = {};
    sg::buildHeader(&hdr, cdb, cdbLength, dir, data, length, timeoutMs, sense);
    // A zero return says only that the ioctl itself ran; the device's own status is in hdr. That
    // is why requestOutcome gets both, and errno only when the call failed, since it is stale
    // otherwise.
    int rc = ioctl(int(h), SG_IO, &hdr);
    return sg::requestOutcome(rc, rc < 0 ? errno : 0, hdr, sense, status);
}

bool inquiry(Handle h, uint8_t data[36]) {
    static const uint8_t cdb[6] = {0x12, 0x00, 0x00, 0x00, 0x24, 0x00};
    RequestStatus status;
    return request(h, cdb, 6, Direction::FromDevice, data, 36, 2000, &status);
}

std::string sharedStateDir() { return std::string(); }

}  // namespace pelko::port

// ---- device-change notifications: the kernel's uevents of USB devices
namespace pelko::port {

using pelko::parseUevent;

struct ChangeSource {
    int fd;
};

ChangeSource *openChangeSource() {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return nullptr;
    sockaddr_nl addr = {};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own messages
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return nullptr;
    }
    // The caller owns the source and hands it to nextChange, which reads from its descriptor.
    return new ChangeSource{fd};
}

bool nextChange(ChangeSource *source, DeviceChange *change) {
    char message[8192];
    for (;;) {
        ssize_t n = ::recv(source->fd, message, sizeof message, 0);
        if (n < 0) {
            // ENOBUFS means the socket queue overflowed and messages were dropped. The socket
            // still works, so waiting goes on just as after a signal.
            if (errno == EINTR || errno == ENOBUFS) continue;
            return false;
        }
        DeviceChange c = parseUevent(message, size_t(n));
        // Messages that parse to None are skipped, so a true result always carries a real change.
        if (c != DeviceChange::None) {
            *change = c;
            return true;
        }
    }
}

}  // namespace pelko::port

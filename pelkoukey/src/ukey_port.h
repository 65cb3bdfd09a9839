// The SCSI port under the token transport: finding candidate devices, opening them and running
// one pass-through request. The library is linked with exactly one port: the SG_IO port for real
// tokens, or the simulated port of the tests. Nothing above this seam knows which one it has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelko::port {

using Handle = intptr_t;
constexpr Handle kInvalid = -1;

enum class Direction { ToDevice, FromDevice };

// Outcome of one request beyond plain success: the errno-like cause and the sense bytes.
struct RequestStatus {
    int error = 0;          // 0, ETIMEDOUT (request timed out), EIO (general failure) or another errno
    uint8_t sense[32] = {};
    bool haveSense = false;
};

// Interface paths of the devices that may be tokens, in index order, at most 127.
std::vector<std::string> listInterfaces();
Handle open(const std::string &path, int *error);
void close(Handle h);
// The device number that names the per-disk lock; -1 when the device does not tell.
int deviceNumber(Handle h);
// Standard INQUIRY (allocation length 36, 2 s).
bool inquiry(Handle h, uint8_t data[36]);
bool request(Handle h, const uint8_t *cdb, int cdbLength, Direction dir, uint8_t *data, uint32_t length,
             uint32_t timeoutMs, RequestStatus *status);
// Directory holding the device table and the lock files; empty for the machine-wide places.
std::string sharedStateDir();

// Device-change notifications: the kernel's uevents for real tokens, inotify on the simulation
// directory for the stand-in. The device-change monitor compares token lists on each of them.
enum class DeviceChange { None, Arrival, Removal, Suspend, Resume };
struct ChangeSource;
// Opens the source; null when it cannot be opened.
ChangeSource *openChangeSource();
// Blocks until the next notification; false when the source has failed.
bool nextChange(ChangeSource *source, DeviceChange *change);

}  // namespace pelko::port

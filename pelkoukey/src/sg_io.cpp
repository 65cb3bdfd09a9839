/*
 * Prepares requests for the Linux SCSI generic driver, interprets their results and lists the
 * matching device nodes. buildHeader fills the header before the caller's ioctl, and
 * requestOutcome reads the same header and sense buffer afterwards. listCdromInterfaces works
 * independently, from sysfs entries alone.
 */
#include "sg_io.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace pelko::sg {

namespace {
constexpr int kDidTimeOut = 0x03;
constexpr int kDriverTimeout = 0x06;
}  // namespace

// The header stores the pointers, so cdb, data and sense must stay valid until the ioctl returns,
// and sense needs room for kSenseLength bytes. A length of 0 overrides dir.
void buildHeader(sg_io_hdr_t *hdr, const uint8_t *cdb, int cdbLength, port::Direction dir, uint8_t *data,
                 uint32_t length, uint32_t timeoutMs, uint8_t *sense) {
    std::memset(hdr, 0, sizeof *hdr);
    hdr->interface_id = 'S';
    hdr->cmdp = const_cast<uint8_t *>(cdb);
    hdr->cmd_len = uint8_t(cdbLength);
    hdr->dxfer_direction = length == 0 ? SG_DXFER_NONE
                           : dir == port::Direction::ToDevice ? SG_DXFER_TO_DEV
                                                              : SG_DXFER_FROM_DEV;
    hdr->dxferp = data;
    hdr->dxfer_len = length;
    hdr->sbp = sense;
    hdr->mx_sb_len = kSenseLength;
    hdr->timeout = timeoutMs;
}

// The ioctl result comes first because the header's status fields mean nothing if the call failed.
bool requestOutcome(int ioctlResult, int ioctlErrno, const sg_io_hdr_t &hdr, const uint8_t *sense,
                    port::RequestStatus *status) {
    status->error = 0;
    status->haveSense = false;
    if (ioctlResult < 0) {
        status->error = ioctlErrno ? ioctlErrno : EIO;
        return false;
    }
    // Tested before the general check so that a timeout yields ETIMEDOUT and not EIO. The mask
    // ignores the upper bits: 0x16 still counts as 0x06.
    if (hdr.host_status == kDidTimeOut || (hdr.driver_status & 0x0F) == kDriverTimeout) {
        status->error = ETIMEDOUT;
        return false;
    }
    // Sense is copied before the failure check, so status 0x02 with 18 sense bytes returns false
    // with EIO and haveSense set.
    if (hdr.sb_len_wr > 0 && sense) {
        std::memcpy(status->sense, sense, std::min<int>(hdr.sb_len_wr, kSenseLength));
        status->haveSense = true;
    }
    // Mask 0x07 leaves out bit 0x08, which marks sense data as present and isn't a failure by
    // itself.
    if (hdr.host_status != 0 || (hdr.driver_status & 0x07) != 0 || hdr.status != 0) {
        status->error = EIO;
        return false;
    }
    return true;
}

std::vector<std::string> listCdromInterfaces(const std::string &sysfsRoot, const std::string &devRoot) {
    std::vector<int> numbers;
    DIR *dir = opendir(sysfsRoot.c_str());
    if (!dir) return {};
    while (dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        if (std::strncmp(name, "sg", 2) != 0 || !name[2]) continue;
        char *end = nullptr;
        long n = std::strtol(name + 2, &end, 10);
        // Accepts "sg3" but skips "sg3a", where parsing stops before the end of the name.
        if (*end || n < 0) continue;
        std::ifstream type(sysfsRoot + "/" + name + "/device/type");
        int value = -1;
        // SCSI device type 5 is a CD/DVD device; an entry whose type can't be read is skipped.
        if (type >> value && value == 5) numbers.push_back(int(n));
    }
    closedir(dir);
    // Sorting numbers puts sg2 before sg10, which text order would not, and makes the cut below
    // keep the lowest ones.
    std::sort(numbers.begin(), numbers.end());
    if (numbers.size() > 127) numbers.resize(127);
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(devRoot + "/sg" + std::to_string(n));
    return out;
}

}  // namespace pelko::sg

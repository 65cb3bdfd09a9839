// The Linux side of the SCSI port: sg devices found through sysfs and driven with SG_IO. The
// request building and outcome reading are pure so that they can be checked without a device.
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ukey_port.h"

namespace pelko::sg {

constexpr int kSenseLength = 32;

void buildHeader(sg_io_hdr_t *hdr, const uint8_t *cdb, int cdbLength, port::Direction dir, uint8_t *data,
                 uint32_t length, uint32_t timeoutMs, uint8_t *sense);
// Reads the outcome of one SG_IO call; fills status on failure.
bool requestOutcome(int ioctlResult, int ioctlErrno, const sg_io_hdr_t &hdr, const uint8_t *sense,
                    port::RequestStatus *status);
// "/dev/sgN" for every <sysfsRoot>/sgN whose device/type is 5, by N, at most 127.
std::vector<std::string> listCdromInterfaces(const std::string &sysfsRoot, const std::string &devRoot);

}  // namespace pelko::sg

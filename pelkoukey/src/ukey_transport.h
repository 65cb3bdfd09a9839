// Token transport: discovery of tokens among the SCSI devices, the machine-wide device table that
// gives every token a stable "RARA"+nn name, opened tokens, and the two kinds of traffic: command
// exchanges (vendor command 0xFE 01/02) and raw sector transfers (0xFE 03/04).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ukey_port.h"

namespace pelko {

// Transport codes; the command layer maps them to SKF codes.
constexpr uint32_t UKEY_ERR_PARAM = 0x0F000001;
constexpr uint32_t UKEY_ERR_NO_TRANSPORT = 0x0F000002;
constexpr uint32_t UKEY_ERR_MEMORY = 0x0F000003;
constexpr uint32_t UKEY_ERR_BUFFER = 0x0F000004;
constexpr uint32_t UKEY_ERR_DEVICE = 0x0F000005;
constexpr uint32_t UKEY_ERR_RECEIVE_TIMEOUT = 0x0F000011;
constexpr uint32_t UKEY_ERR_SHORT_REQUEST = 0x0F000014;
constexpr uint32_t UKEY_ERR_SECTOR_OPCODE = 0x0F000016;
constexpr uint32_t UKEY_ERR_SEND_BASE = 0x0F100000;

constexpr size_t kUkeyBufferSize = 2048;
constexpr size_t kUkeyMaxRequest = 2044;
constexpr int kUkeyTableEntries = 26;
constexpr uint32_t kUkeyRetryBudgetMs = 60000;
constexpr uint32_t kUkeyCommandTimeoutMs = 60000;
constexpr uint32_t kUkeySectorTimeoutMs = 10000000;

#pragma pack(push, 1)
struct UkeyDeviceEntry {
    uint32_t slot;
    char16_t path[260];
    char name[36];
    int32_t deviceNumber;
};
#pragma pack(pop)
static_assert(sizeof(UkeyDeviceEntry) == 564, "device table entry layout");
constexpr size_t kUkeyTableBytes = sizeof(UkeyDeviceEntry) * kUkeyTableEntries;
static_assert(kUkeyTableBytes == 14664, "device table size");

struct UkeyTransportNode {
    port::Handle handle;
    char16_t path[260];
    char name[36];
    int32_t deviceNumber;
};

struct UkeyTransportRef {
    UkeyTransportNode *transport;
    int32_t kind;  // always 2: SCSI pass-through
    int32_t refCount;
};

// --- wire format (pure) ---
// Appends the padding: p = 4 - (n mod 4) bytes of value p. Returns the padded length.
size_t ukeyPadRequest(uint8_t *buffer, size_t n);
// Checks a 2048-byte reply and gives the answer's offset (8) and length, or UKEY_ERR_DEVICE.
uint32_t ukeyParseReply(const uint8_t *reply, size_t *answerLength);

// --- exchange with the retry rule ---
struct ExchangeIo {
    std::function<bool(int *error)> send;
    std::function<bool(int *error)> receive;
    std::function<uint64_t()> nowMs;
    std::function<void()> pause;
};
uint32_t ukeyRunExchange(const ExchangeIo &io);
uint32_t ukeyExchange(port::Handle h, uint8_t *padded, size_t paddedLength, uint8_t *reply);

// --- discovery and device table ---
uint32_t ukeyEnumDevices(char *names, uint32_t *length, uint32_t *count);
uint32_t ukeySnapshotDevices(char *names, uint32_t *length, uint32_t *count);
uint32_t ukeyFindDevice(const char *name, int32_t *deviceNumber, char16_t path[260]);
// Copies the whole shared table (for inspection); 0 or a transport code.
uint32_t ukeyReadSharedTable(UkeyDeviceEntry table[kUkeyTableEntries]);
std::string ukeyTablePath();

// --- opened tokens ---
uint32_t ukeyOpenDevice(const char *name, UkeyTransportNode **out);
// Finds the reference of a transport record: 0, UKEY_ERR_PARAM (null) or UKEY_ERR_NO_TRANSPORT.
uint32_t ukeyCheckTransport(UkeyTransportNode *t);
// Unlinks and closes a transport record and drops its reference (device handle freed).
uint32_t ukeyReleaseTransport(UkeyTransportNode *t);
uint32_t ukeyTransmit(UkeyTransportNode *t, const uint8_t *request, size_t requestLength, uint8_t *answer,
                      uint32_t *answerLength);
uint32_t ukeyReadSectors(UkeyTransportNode *t, uint32_t firstSector, uint8_t *data, uint32_t byteCount,
                         uint32_t sectorSize);
uint32_t ukeyWriteSectors(UkeyTransportNode *t, uint32_t firstSector, const uint8_t *data, uint32_t byteCount,
                          uint32_t sectorSize);
// Tokens opened by this process and not yet released.
size_t ukeyOpenTransportCount();
// Maps a failed sector request to its transport code.
uint32_t ukeySectorFailure(const port::RequestStatus &status);

std::string utf16ToUtf8(const char16_t *s);
bool utf8ToUtf16(const std::string &s, char16_t *out, size_t units);

}  // namespace pelko

// The USB key stand-in: one token is a directory holding token.json (identity), volume.img (its
// sectors) and state.json (applications, PINs, containers with their keys and certificates,
// session keys, key agreements, label, device key), written the way the token itself keeps them. It answers command frames with the status words a real key gives,
// checks PIN blocks and MACs itself and, when token.json sets "recordFrames", records every frame in
// frames.log so that tests can see exactly what travelled. answers.json may queue canned answers
// per instruction byte. Each process keeps the parsed JSON files in memory, parses them again only
// when their bytes changed, and writes state.json only when a command changed it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ukeysim {

struct Inquiry {
    std::string vendor;
    std::string product;
};

// Identity of a token directory; false when token.json is missing or unreadable.
bool readInquiry(const std::string &dir, Inquiry *out);
uint32_t sectorSize(const std::string &dir);
// Answers one unpadded command frame: response data followed by the status word.
std::vector<uint8_t> processFrame(const std::string &dir, const uint8_t *frame, size_t length);
// Sector transfer on volume.img; false when out of range or refused by the token's settings.
enum class SectorOutcome { Ok, Refused, Failed };
SectorOutcome sectors(const std::string &dir, bool write, uint32_t lba, uint32_t count, uint8_t *data,
                      uint32_t length);
void logFrame(const std::string &dir, const char *kind, const uint8_t *bytes, size_t length);
// The device PIN the token's hidden application is personalised with.
std::string devicePin(const std::string &prefix, const std::string &serial);

}  // namespace ukeysim

// Shared set-up of the smart-token tests: a fresh simulation directory per test (its own device
// table and lock files), token folders with FAT volumes made by mkfs.fat, and readers for what
// the stand-in recorded (frames.log) and what the library logged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelko {
struct DevHandleNode;
}

namespace ukeytest {

struct TokenSpec {
    TokenSpec(std::string serial_ = "SN0001", std::string extraJson_ = "", int fatType_ = 16, int sizeKiB_ = 8192,
              int clusterSectors_ = 1)
        : serial(std::move(serial_)), extraJson(std::move(extraJson_)), fatType(fatType_), sizeKiB(sizeKiB_),
          clusterSectors(clusterSectors_) {}
    std::string serial;
    std::string extraJson;  // more members of token.json, e.g. "\"requireDevAuth\": true"
    int fatType;            // 12, 16, 32; 0: no file system
    int sizeKiB;
    int clusterSectors;
};

std::string run(const std::string &command, int *status = nullptr);
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);
std::string hex(const uint8_t *p, size_t n);

// One frames.log record of the stand-in.
struct Frame {
    long pid;
    std::string kind;  // req, rsp, rd, wr
    std::string hex;
};

class SimDir {
public:
    SimDir();
    ~SimDir();
    const std::string &path() const { return path_; }
    // Creates (plugs) a token folder; returns its path.
    std::string addToken(const std::string &name, const TokenSpec &spec = TokenSpec());
    void removeToken(const std::string &name);
    std::vector<Frame> frames(const std::string &token) const;
    void clearFrames(const std::string &token) const;
    // Queues canned answers (hex, status word included) for one instruction byte.
    void cannedAnswers(const std::string &token, uint8_t ins, const std::vector<std::string> &answers) const;
    // Queues canned answers for several instruction bytes at once.
    void writeAnswers(const std::string &token,
                      const std::vector<std::pair<uint8_t, std::vector<std::string>>> &answers) const;
    std::string logDir() const { return path_ + "/.log/"; }
    std::string logText() const { return readFile(logDir() + "PelkoUKey.log"); }

private:
    std::string path_;
};

// A fresh simulation directory, the library's log in it, and nothing connected afterwards.
class UkeyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Enumerates (starting the log) and connects "U01" etc.; fails the test on error.
    void *connect(const std::string &name);
    std::vector<void *> connected_;
    SimDir sim_;
};

// The request frames of a token since its log was cleared, without their transport padding.
std::vector<std::string> requestFrames(const SimDir &sim, const std::string &token);

// One token "tok" without a volume, connected through the command layer only (the key, cipher and
// hash commands need nothing else), with its request frames readable without transport padding.
class TokenDeviceTest : public UkeyTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<std::string> requests();
    pelko::DevHandleNode *dev_ = nullptr;
};

std::string devicePin(const std::string &serial);

// Volume images read back with mtools and checked with dosfsck, independent of the library's kit.
// The contents of a file on the image; false when mtools cannot copy it out.
bool mtoolsRead(const std::string &image, const std::string &name, std::string *out);
// `mdir -a` of the root.
std::string mtoolsDir(const std::string &image);
// What `fsck.fat -n` reports beyond its banner and summary; empty for a clean volume.
std::string fsckProblems(const std::string &image);

}  // namespace ukeytest

/*
 * Gives the token tests a private simulated world on disk. SimDir points the process environment
 * at a new temporary directory; addToken and writeAnswers put a token's description, volume image
 * and prepared replies there, and frames reads back what was recorded. The fixtures build on it:
 * set-up redirects the library's log before a device is enumerated and connected, tear-down
 * disconnects before that log is closed, and the directory goes last, when sim_ is destroyed. The
 * mtools and fsck helpers run outside programs on an image.
 */
#include "ukey_fixture.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PelkoUKey.h"
#include "skf.h"
#include "skf_cmd.h"
#include "ukey_sim_token.h"

namespace ukeytest {

// Reads to end of file before pclose, which waits for the shell. The status is the command's exit
// code, or -1 when a signal ended it; if popen fails, *status keeps the caller's value.
std::string run(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// A file that cannot be opened reads as an empty string, so a missing log looks like an empty one.
std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

SimDir::SimDir() {
    char tmpl[] = "/tmp/ukey-sim-XXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("PELKO_UKEY_SIM_DIR", path_.c_str(), 1);
    // A log started in the default directory (also by worker processes) stays in here.
    setenv("XDG_DATA_HOME", (path_ + "/xdg").c_str(), 1);
}

SimDir::~SimDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string SimDir::addToken(const std::string &name, const TokenSpec &spec) {
    std::string staging = path_ + "/.staging-" + name;
    std::filesystem::create_directories(staging);
    std::string json = "{\"serial\": \"" + spec.serial + "\", \"manufacturer\": \"Pelko\", \"issuer\": \"Zulvas\", \"recordFrames\": true";
    // extraJson is pasted in behind a comma, so it has to be bare members without enclosing
    // braces.
    if (!spec.extraJson.empty()) json += ", " + spec.extraJson;
    json += "}";
    writeFile(staging + "/token.json", json);
    std::string img = staging + "/volume.img";
    if (spec.fatType) {
        int status = 0;
        std::string out = run("mkfs.fat -C -F " + std::to_string(spec.fatType) + " -s " + std::to_string(spec.clusterSectors) + " -S 512 " + img + " " +
                                  std::to_string(spec.sizeKiB),
                              &status);
        EXPECT_EQ(status, 0) << out;
    } else {
        std::ofstream(img, std::ios::binary).close();
        // resize_file needs an existing file, hence the empty one first; 64 KiB become 65536 zero
        // bytes.
        std::filesystem::resize_file(img, uintmax_t(spec.sizeKiB) * 1024);
    }
    // Plugged in one step, as a device appears.
    std::filesystem::rename(staging, path_ + "/" + name);
    return path_ + "/" + name;
}

void SimDir::removeToken(const std::string &name) { std::filesystem::remove_all(path_ + "/" + name); }

std::vector<Frame> SimDir::frames(const std::string &token) const {
    std::vector<Frame> out;
    std::istringstream in(readFile(path_ + "/" + token + "/frames.log"));
    Frame f;
    while (in >> f.pid >> f.kind) {
        std::string rest;
        std::getline(in, rest);
        // getline leaves the blank after the kind in rest, so " 00A4" becomes "00A4"; a record
        // without data stays empty.
        f.hex = rest.empty() ? rest : rest.substr(1);
        out.push_back(f);
    }
    return out;
}

void SimDir::clearFrames(const std::string &token) const { ::unlink((path_ + "/" + token + "/frames.log").c_str()); }

// Replaces the whole answers file, so a second call for another instruction drops the first;
// writeAnswers takes several together.
void SimDir::cannedAnswers(const std::string &token, uint8_t ins, const std::vector<std::string> &answers) const {
    writeAnswers(token, {{ins, answers}});
}

void SimDir::writeAnswers(const std::string &token,
                          const std::vector<std::pair<uint8_t, std::vector<std::string>>> &answers) const {
    std::string json = "{";
    for (size_t k = 0; k < answers.size(); ++k) {
        char key[3];
        snprintf(key, sizeof key, "%02X", answers[k].first);
        json += std::string(k ? ", \"" : "\"") + key + "\": [";
        const auto &queue = answers[k].second;
        for (size_t i = 0; i < queue.size(); ++i) json += (i ? ",\"" : "\"") + queue[i] + "\"";
        json += "]";
    }
    json += "}";
    writeFile(path_ + "/" + token + "/answers.json", json);
}

void UkeyTest::SetUp() {
    // The log outlives a single test, so one left open earlier is closed before the path changes.
    pelko::skfLogShutdown();
    ASSERT_EQ(SKF_SetLogPath(const_cast<char *>(sim_.logDir().c_str())), SAR_OK);
}

void UkeyTest::TearDown() {
    for (void *h : connected_) SKF_DisConnectDev(h);
    pelko::skfLogShutdown();
}

// Uses EXPECT because ASSERT cannot leave a function that returns a value, so callers check for
// null themselves. A good handle is remembered for TearDown.
void *UkeyTest::connect(const std::string &name) {
    char list[512];
    ULONG size = sizeof list;
    EXPECT_EQ(SKF_EnumDev(TRUE, list, &size), SAR_OK);
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char *>(name.c_str()), &h), SAR_OK) << name;
    if (h) connected_.push_back(h);
    return h;
}

void TokenDeviceTest::SetUp() {
    UkeyTest::SetUp();
    sim_.addToken("tok", TokenSpec("SN0001", "", 0, 64));
    char list[64];
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumDev(TRUE, list, &size), ULONG(SAR_OK));
    ASSERT_EQ(pelko::skfCmdConnectDev("U01", &dev_), ULONG(SAR_OK));
    // Drops the frames exchanged while connecting, so requests() begins with the test's own first
    // command.
    sim_.clearFrames("tok");
}

void TokenDeviceTest::TearDown() {
    // dev_ is not in connected_, so the base class would not disconnect it; this runs while the
    // log is still open.
    if (dev_) pelko::skfCmdDisConnectDev(dev_);
    UkeyTest::TearDown();
}

std::vector<std::string> TokenDeviceTest::requests() { return requestFrames(sim_, "tok"); }

std::vector<std::string> requestFrames(const SimDir &sim, const std::string &token) {
    std::vector<std::string> out;
    for (auto &f : sim.frames(token))
        if (f.kind == "req") {
            // The last byte counts the padding bytes, itself included: AABB0202 gives p = 2, so
            // four hex digits go and AABB is left.
            int p = std::stoi(f.hex.substr(f.hex.size() - 2), nullptr, 16);
            out.push_back(f.hex.substr(0, f.hex.size() - size_t(2 * p)));
        }
    return out;
}

std::string devicePin(const std::string &serial) { return ukeysim::devicePin(PELKO_UKEY_PIN_PREFIX, serial); }

bool mtoolsRead(const std::string &image, const std::string &name, std::string *out) {
    // An older copy is deleted first so that it cannot pass for this run's result. On failure *out
    // is left as it was.
    std::string copy = image + ".out";
    ::unlink(copy.c_str());
    int status = 0;
    run("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i '" + image + "' '::" + name + "' '" + copy + "'", &status);
    if (status != 0) return false;
    *out = readFile(copy);
    ::unlink(copy.c_str());
    return true;
}

std::string mtoolsDir(const std::string &image) { return run("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + image + "' ::/"); }

std::string fsckProblems(const std::string &image) {
    int status = 0;
    std::istringstream in(run("fsck.fat -n '" + image + "'", &status));
    std::string line, problems;
    while (std::getline(in, line)) {
        if (line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos) continue;
        problems += line + "\n";
    }
    // A nonzero exit counts as a problem even when no printed line survived the filter.
    if (status != 0) problems += "exit status " + std::to_string(status) + "\n";
    return problems;
}

}  // namespace ukeytest

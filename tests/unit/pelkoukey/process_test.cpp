// Two processes on one simulated token through libPelkoUKey_sim.so: the per-disk and per-device
// locks keep each exchange and each multi-frame command together.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <vector>

#include "skf.h"
#include "ukey_fixture.h"

// Prepares a simulated token in the test process, lets separate worker processes use it, and then
// inspects what they left behind: the recorded frames, the volume image or the state of the device
// lock. Where an application is needed, the test creates it and disconnects before it spawns the
// workers. Two workers are both started before either is waited for, so that their work overlaps.
// Results are read only after waitFor has collected the workers, and exit code 0 is how a worker
// reports success.
extern char **environ;

namespace process_test {

using namespace ukeytest;

namespace {

// args[0] is the program path as well as the worker's argv[0]; posix_spawn does not search PATH
// for it. The argument pointers borrow from args, which outlives the call, and environ hands the
// test's own environment to the worker.
pid_t spawnWorker(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// A worker ended by a signal yields -1, so comparing with 0 catches a crash as well as an error
// exit.
int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TwoProcesses : public UkeyTest {};

}  // namespace

TEST_F(TwoProcesses, FramesOfOneTokenNeverInterleave) {
    sim_.addToken("tok", TokenSpec("SN-2P", "", 12, 512));
    void *dev = connect("U01");
    ASSERT_NE(dev, nullptr);
    char admin[] = "AdminPin01", user[] = "UserPin01";
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char *>("APP1"), admin, 5, user, 5, 0xFF, &app), ULONG(SAR_OK));
    ASSERT_EQ(SKF_DisConnectDev(dev), ULONG(SAR_OK));
    connected_.clear();
    // Frames from creating the application are dropped, so that the log holds only what the
    // workers cause.
    sim_.clearFrames("tok");

    const int rounds = 12;
    std::vector<std::string> args = {PELKO_UKEY_WORKER, "U01", "APP1", user, std::to_string(rounds)};
    pid_t a = spawnWorker(args);
    pid_t b = spawnWorker(args);
    EXPECT_EQ(waitFor(a), 0);
    EXPECT_EQ(waitFor(b), 0);

    auto frames = sim_.frames("tok");
    std::map<long, int> verifies;
    std::vector<const Frame *> requests;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame &f = frames[i];
        if (f.kind == "req") {
            // The next entry is read below, so a request at the very end of the log has to stop
            // the test here.
            ASSERT_LT(i + 1, frames.size());
            EXPECT_EQ(frames[i + 1].kind, "rsp") << i;
            EXPECT_EQ(frames[i + 1].pid, f.pid) << "an exchange was split at line " << i;
            requests.push_back(&f);
            // Only verify commands answered with 9000 count, sorted by the process that sent them.
            if (f.hex.rfind("8018", 0) == 0 && frames[i + 1].hex.substr(0, 4) == "9000") ++verifies[f.pid];
        }
    }
    // Clear, challenge and verify of one PIN check run back to back in one process.
    for (size_t i = 0; i + 2 < requests.size(); ++i) {
        if (requests[i]->hex.rfind("801C", 0) != 0) continue;
        EXPECT_EQ(requests[i + 1]->hex.substr(0, 4), "8050") << i;
        EXPECT_EQ(requests[i + 2]->hex.substr(0, 4), "8018") << i;
        EXPECT_EQ(requests[i + 1]->pid, requests[i]->pid) << i;
        EXPECT_EQ(requests[i + 2]->pid, requests[i]->pid) << i;
    }
    // Each process verified its application PIN every round and the device PIN once.
    EXPECT_EQ(verifies[a], rounds + 1);
    EXPECT_EQ(verifies[b], rounds + 1);
}

TEST_F(TwoProcesses, FilesWrittenAtOnceKeepTheVolumeSound) {
    const std::string image = sim_.addToken("tok", TokenSpec("SN-FAT", "", 16, 8192, 1)) + "/volume.img";
    void *dev = connect("U01");
    ASSERT_NE(dev, nullptr);
    char admin[] = "AdminPin01", user[] = "UserPin01";
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char *>("APP1"), admin, 5, user, 5, 0xFF, &app), ULONG(SAR_OK));
    ASSERT_EQ(SKF_DisConnectDev(dev), ULONG(SAR_OK));
    connected_.clear();

    // Each file spans several clusters, so both processes allocate clusters and grow the root
    // directory at the same time.
    const int count = 8;
    // The prefixes keep the names apart, a0 to a7 and b0 to b7, so the workers compete for
    // clusters and directory entries but not for a file.
    pid_t a = spawnWorker({PELKO_UKEY_WORKER, "U01", "APP1", user, "--files", "a", std::to_string(count)});
    pid_t b = spawnWorker({PELKO_UKEY_WORKER, "U01", "APP1", user, "--files", "b", std::to_string(count)});
    EXPECT_EQ(waitFor(a), 0);
    EXPECT_EQ(waitFor(b), 0);
    EXPECT_EQ(fsckProblems(image), "");
    for (const char *prefix : {"a", "b"}) {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            std::string expected;  // as the worker writes it
            // Each record names its file and its position, so a cluster that ended up in the wrong
            // file or place shows. For a0, 10 records of 5 bytes, 90 of 6 and 630 of 7 make
            // exactly 5000 bytes.
            for (int n = 0; expected.size() < 5000; ++n) expected += name + ":" + std::to_string(n) + ";";
            std::string content;
            // On the volume a file's name carries its application as a prefix: a0 is stored as
            // APP1_a0.
            ASSERT_TRUE(mtoolsRead(image, "APP1_" + name, &content)) << name;
            EXPECT_TRUE(content == expected) << name << ": " << content.size() << " bytes, not as written";
        }
    }
}

TEST_F(TwoProcesses, ADyingProcessReleasesTheDeviceLock) {
    sim_.addToken("tok", TokenSpec("SN-LOCK", "", 12, 512));
    pid_t holder = spawnWorker({PELKO_UKEY_WORKER, "U01", "--lock-and-exit"});
    // The worker must be gone before the lock is tried, or a lock still held by a live process
    // would look like a failure.
    ASSERT_EQ(waitFor(holder), 0);
    void *dev = connect("U01");
    ASSERT_NE(dev, nullptr);
    // With a timeout of 0 the call does not wait, so it succeeds only if the lock is already free.
    EXPECT_EQ(SKF_LockDev(dev, 0), ULONG(SAR_OK));
    EXPECT_EQ(SKF_UnlockDev(dev), ULONG(SAR_OK));
}

}  // namespace process_test

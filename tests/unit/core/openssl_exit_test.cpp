// A program that ends while its threads still come and go through OpenSSL ends cleanly: libcrypto's exit handler,
// which frees the state of every thread while they run, is not registered in programs of the core area.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Threads that each start and end short threads drawing random bytes (every one of them leaves per-thread state in
// libcrypto for its exit to free), and the process ending in the middle of it.
[[noreturn]] void exitWhileThreadsUseOpenSsl()
{
    for (int i = 0; i < 8; ++i) {
        std::thread([] {
            for (;;) {
                std::thread([] {
                    unsigned char bytes[16];
                    RAND_bytes(bytes, sizeof bytes);
                }).join();
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::exit(0);
}

TEST(OpenSslAtExit, AProcessEndingWhileThreadsUseOpenSslExitsCleanly)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 20; ++round)
        EXPECT_EXIT(exitWhileThreadsUseOpenSsl(), ::testing::ExitedWithCode(0), "") << "round " << round;
}

}  // namespace

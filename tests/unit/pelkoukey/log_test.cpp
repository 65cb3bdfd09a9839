// The log component: line layout, levels, the start, cutting, rotation and the directory rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "PelkoUKey.h"
#include "log/src/log.h"
#include "support/posix_pattern.h"
#include "ukey_fixture.h"

using namespace pelko;
using ukeytest::readFile;

namespace {

// Runs the log component against real files in a temporary directory and judges it by what lands
// on disk. A test gives the log a directory, starts it, writes through the LOG macros or
// logFormatMessage, then reads the file back and compares lines, sizes or existence. The log's
// path and open file belong to the whole process, so the fixture closes it both before and after a
// test, and a path has to be set before log_init. The rotation tests grow or rename the log file
// behind the log's back and then write one more line, because it is the next write that reacts.
class LogComponent : public ::testing::Test {
protected:
    void SetUp() override {
        skfLogShutdown();
        log_deinit();
    }
    void TearDown() override { log_deinit(); }
    std::string start(const std::string &dir) {
        // The file name is appended to dir as it stands, so callers pass the trailing slash;
        // without it the returned path would name a file beside the directory.
        log_set_path(dir.c_str());
        EXPECT_EQ(log_init(), 0);
        return dir + "PelkoUKey.log";
    }
    std::vector<std::string> lines(const std::string &file) {
        std::vector<std::string> out;
        std::istringstream in(readFile(file));
        std::string l;
        while (std::getline(in, l)) out.push_back(l);
        return out;
    }
    ukeytest::SimDir tmp_;
};

}  // namespace

TEST_F(LogComponent, LinesCarryMarkTagTimeProcessAndThread) {
    // SetUp has closed the log, so this message finds no open file and must not turn up later as
    // an extra line.
    LOGI("before the start %d", 1);
    std::string file = start(tmp_.path() + "/logs/");
    LOGI("hello %s", "world");
    LOGW("careful");
    LOGE("broken %#X", 0xA000001u);
    LOGD("never written");
    logFormatMessage(LOG_LVL_VERBOSE, "UKEY", "f.cpp", "fn", 1, "never either");
    logFormatMessage(LOG_LVL_INFO, "AB", "f.cpp", "fn", 1, "short tag");
    logFormatMessage(LOG_LVL_ASSERT, "UKEY", "f.cpp", "fn", 12345, "assert");
    auto l = lines(file);
    // The six lines are the start message, the three macro lines, the short tag and the assert;
    // the early call, the debug line and the verbose line leave nothing.
    ASSERT_EQ(l.size(), 6u);
    EXPECT_NE(l[0].find("log is initialize success, current library compile data:"), std::string::npos);
    EXPECT_TRUE(zulvas_test::posixSearch(l[1], "^I/UKEY \\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3} "
                                               "pid:[0-9]+  tid:[0-9]+\\] hello world$"))
        << l[1];
    EXPECT_EQ(l[2].substr(0, 7), "W/UKEY ");
    EXPECT_NE(l[3].find("] broken 0XA000001"), std::string::npos);
    EXPECT_EQ(l[3].substr(0, 2), "E/");
    // A tag is padded to four characters before the separating blank, so AB is followed by three
    // blanks where UKEY has one.
    EXPECT_EQ(l[4].substr(0, 8), "I/AB   [");
    // The assert line also carries file, function and line number, and the number is cut to four
    // characters: 12345 comes out as 1234.
    EXPECT_TRUE(zulvas_test::posixSearch(l[5], "^A/UKEY \\[.*\\] \\(f\\.cpp fn:1234\\)assert$")) << l[5];
}

TEST_F(LogComponent, LongMessagesAreCutAtTwoThousandFortySevenBytes) {
    std::string file = start(tmp_.path() + "/logs/");
    std::string big(5000, 'x');
    LOGI("%s", big.c_str());
    std::string text = readFile(file);
    // The search starts at the first line break to skip the start message.
    size_t lineStart = text.find("I/UKEY", text.find('\n'));
    ASSERT_NE(lineStart, std::string::npos);
    // The limit covers the whole line, counted from the level letter, so the time and the ids use
    // up part of the 2047 bytes.
    EXPECT_EQ(text.size() - lineStart, 2047u);
    EXPECT_EQ(text.back(), 'x') << "no room was left for the line end";
}

TEST_F(LogComponent, AFileBeyondThreeMebibytesMovesToDotZero) {
    std::string dir = tmp_.path() + "/logs/";
    std::filesystem::create_directories(dir);
    ukeytest::writeFile(dir + "PelkoUKey.log.0", "older");
    std::string file = start(dir);
    { std::ofstream(file, std::ios::app) << std::string(kLogRotateSize, 'a'); }
    // The size is taken before the next write, since that write moves the file away.
    uintmax_t grown = std::filesystem::file_size(file);
    LOGI("after rotation");
    EXPECT_EQ(std::filesystem::file_size(dir + "PelkoUKey.log.0"), grown) << "the older backup was replaced";
    auto l = lines(file);
    // The message that triggers the rotation is the first line of the new file; no second start
    // message is written.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("after rotation"), std::string::npos);
}

TEST_F(LogComponent, AFileAnotherProcessRotatedIsOnlyReopened) {
    std::string dir = tmp_.path() + "/logs/";
    std::string file = start(dir);
    { std::ofstream(file, std::ios::app) << std::string(kLogRotateSize, 'a'); }
    // The other process moved the big file away and began a new one.
    std::filesystem::rename(file, dir + "PelkoUKey.log.0");
    uintmax_t moved = std::filesystem::file_size(dir + "PelkoUKey.log.0");
    ukeytest::writeFile(file, "fresh\n");
    LOGI("next line");
    auto l = lines(file);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], "fresh");
    EXPECT_NE(l[1].find("next line"), std::string::npos);
    // An unchanged size proves two things: the line did not go to the moved file, and the 6-byte
    // fresh file was not rotated over the backup.
    EXPECT_EQ(std::filesystem::file_size(dir + "PelkoUKey.log.0"), moved);
}

TEST_F(LogComponent, ADirectoryWithoutTrailingSeparatorIsJoinedToTheName) {
    std::string dir = tmp_.path() + "/logs";
    std::filesystem::create_directories(dir);
    log_set_path(dir.c_str());
    ASSERT_EQ(log_init(), 0);
    EXPECT_TRUE(std::filesystem::exists(tmp_.path() + "/logsPelkoUKey.log"));
}

TEST_F(LogComponent, AMissingDirectoryIsCreatedLevelByLevel) {
    std::string dir = tmp_.path() + "/a/b/c/";
    std::string file = start(dir);
    EXPECT_TRUE(std::filesystem::exists(file));
    // The log has to be closed so that the next log_init is a real start with the new path.
    log_deinit();
    // A text that cannot become a directory fails the start.
    ukeytest::writeFile(tmp_.path() + "/plain", "x");
    // "plain" is a regular file, so no directory can be made below it and log_init reports 1.
    log_set_path((tmp_.path() + "/plain/sub/").c_str());
    EXPECT_EQ(log_init(), 1);
}

TEST_F(LogComponent, DefaultDirectoriesFollowTheEnvironment) {
    // The rows give the order of preference: XDG_DATA_HOME, then HOME, then APPDATA. A null stands
    // for an unset variable.
    struct Case {
        const char *xdg, *home, *appdata;
        std::string expected;
    } cases[] = {{"/x", "/h", "/a", "/x/pelko-sdk/logs/PelkoUKey.log"},
                 {nullptr, "/h", "/a", "/h/.local/share/pelko-sdk/logs/PelkoUKey.log"},
                 {nullptr, nullptr, "/a", "/a/pelko-sdk/logs/PelkoUKey.log"}};
    const char *savedHome = getenv("HOME");
    // The value is copied because the setenv and unsetenv calls below may invalidate the pointer
    // from getenv.
    std::string home = savedHome ? savedHome : "";
    for (const auto &c : cases) {
        auto set = [&](const char *name, const char *value) {
            // Values are placed under the temporary directory, which keeps the log out of the real
            // home directory.
            if (value) setenv(name, (tmp_.path() + value).c_str(), 1);
            else unsetenv(name);
        };
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        set("APPDATA", c.appdata);
        log_deinit();
        EXPECT_EQ(log_init(), 0);
        EXPECT_EQ(std::string(logFilePath()), tmp_.path() + c.expected);
    }
    setenv("XDG_DATA_HOME", (tmp_.path() + "/xdg").c_str(), 1);
    unsetenv("APPDATA");
    // HOME needs restoring only if it was set, as the last case leaves it unset.
    if (savedHome) setenv("HOME", home.c_str(), 1);
}

// The main of every test program: GoogleTest's own, except for the list of tests that ctest reads at discovery.
// A case of a parametrised suite is listed with its parameter as GoogleTest prints it, and a parameter without a
// printer of its own prints as its raw bytes ("56-byte object <3F-4B 06-CA ...>"), pointers and padding included:
// the text changes with every start of the program, so the ctest name made from it (name plus parameter) changed at
// every discovery, ctest kept no time for the case and `-R` could not pick it. Such a parameter is left out of the
// list; the case is then named by its suite, its test and the name the suite's generator gives it (or its index).
// Everything else is listed as GoogleTest lists it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// "  Name/7  # GetParam() = 56-byte object <...>" -> "  Name/7"; every other line as it is.
std::string stableListLine(const std::string& line)
{
    static const char kMark[] = "  # GetParam() = ";
    const std::string::size_type mark = line.find(kMark);
    if (mark == std::string::npos)
        return line;
    const std::string value = line.substr(mark + sizeof(kMark) - 1);
    std::string::size_type digits = 0;
    while (digits < value.size() && value[digits] >= '0' && value[digits] <= '9')
        ++digits;
    if (digits == 0 || value.compare(digits, 14, "-byte object <") != 0)
        return line;
    return line.substr(0, mark);
}

// Runs GoogleTest's listing with its output to a temporary file, then writes it out line by line as above.
int listTests()
{
    std::fflush(stdout);
    std::FILE* listing = std::tmpfile();
    const int saved = listing ? ::dup(STDOUT_FILENO) : -1;
    if (saved < 0 || ::dup2(::fileno(listing), STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "test listing: cannot capture the list of tests (%s)\n", std::strerror(errno));
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    std::rewind(listing);
    std::string line;
    for (int c = std::fgetc(listing); c != EOF; c = std::fgetc(listing)) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        std::fputs(stableListLine(line).c_str(), stdout);
        std::fputc('\n', stdout);
        line.clear();
    }
    if (!line.empty())
        std::fputs(stableListLine(line).c_str(), stdout);
    std::fclose(listing);
    std::fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return listTests();
    return RUN_ALL_TESTS();
}

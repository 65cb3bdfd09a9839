// The shape of a line, checked with a POSIX extended regular expression. <regex.h> costs a test file nothing to
// compile, where each std::regex pattern instantiates the whole of <regex> again (seconds per file).
//
// REG_NEWLINE: "." and bracket expressions do not match a line break, and "^"/"$" also match at one, so a pattern
// anchored with ^...$ matches a whole line of a longer text. Digits are [0-9]: POSIX has no \d.
#pragma once

#include <regex.h>

#include <string>
#include <vector>

namespace zulvas_test {

// Whether text contains a match of ere; groups, when given, receives the whole match and each group's text (empty
// for a group that did not take part). A pattern that does not compile never matches.
inline bool posixSearch(const std::string& text, const char* ere, std::vector<std::string>* groups = nullptr)
{
    regex_t re;
    if (regcomp(&re, ere, REG_EXTENDED | REG_NEWLINE) != 0)
        return false;
    std::vector<regmatch_t> found(re.re_nsub + 1);
    const bool matched = regexec(&re, text.c_str(), found.size(), found.data(), 0) == 0;
    if (matched && groups) {
        groups->clear();
        for (const regmatch_t& m : found)
            groups->push_back(m.rm_so < 0 ? std::string() : text.substr(m.rm_so, m.rm_eo - m.rm_so));
    }
    regfree(&re);
    return matched;
}

}  // namespace zulvas_test

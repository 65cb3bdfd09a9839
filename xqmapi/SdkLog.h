// The library's logging: easylogging++ into its "default" logger, with the build's settings (no
// default log file, no signal handlers, console output on standard error).
#pragma once

#include <easylogging++.h>

#include <cstdio>
#include <string>

// Codes in log lines: lower-case hexadecimal without a prefix.
inline std::string sdkHex(int code) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", unsigned(code));
    return text;
}

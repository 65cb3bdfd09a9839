// Where the library's log lines go: once Xqm_Init knows the application, every logger writes into
// <application data>/pelko-sdk/<appID>/logs/pelko_vq_sdk.log. Built on first use, never freed.
#pragma once

#include <string>

class CLogManager {
public:
    static CLogManager& instance();

    // Ignores null or empty; otherwise remembers the name and reconfigures logging.
    void setLogDir(const char* subDir);
    void initLogger();

private:
    CLogManager() = default;
    std::string subDir_;
};

// APPDATA, else XDG_DATA_HOME, else $HOME/.local/share, with a trailing '/'; "" when none is set.
std::string appDataDirectory();

// An application id as a single path component: bytes outside [A-Za-z0-9._-] become '_', and "."
// or ".." become "_", so an id never leads out of the application-data folder.
std::string sdkPathComponent(const std::string& name);

// "<application data>pelko-sdk/<appID>/<leaf>/", or "" without an application-data directory.
std::string sdkAppDirectory(const std::string& appID, const char* leaf);

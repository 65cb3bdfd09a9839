/*
 * Sets up Easylogging++ for the library and works out the per-application folders under the user's
 * data directory. setLogDir remembers the application name and runs initLogger, which asks
 * sdkAppDirectory for the folder, creates it and points the log levels at one file there.
 * sdkAppDirectory joins the results of appDataDirectory and sdkPathComponent, and an empty string
 * passed up that chain means no data directory is known.
 */
#include "CLogManager.h"
#include "SdkLog.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

// Defines the storage of Easylogging++, so it must appear exactly once in the linked library.
INITIALIZE_EASYLOGGINGPP

CLogManager& CLogManager::instance() {
    static CLogManager* manager = new CLogManager;  // log lines may still come during unload
    return *manager;
}

void CLogManager::setLogDir(const char* subDir) {
    if (!subDir || !*subDir)
        return;
    subDir_ = subDir;
    initLogger();
}

void CLogManager::initLogger() {
    const std::string dir = sdkAppDirectory(subDir_, "logs");
    // Returning here leaves the logging configuration as it was.
    if (dir.empty()) {
        // Standard output belongs to the host (a report line may follow).
        std::fputs("EasyLog init fail;\n", stderr);
        return;
    }
    std::error_code ec;
    // With the error_code overload a folder that cannot be created does not throw into the host.
    std::filesystem::create_directories(dir, ec);
    const std::string path = dir + "pelko_vq_sdk.log";

    el::Configurations conf;
    const el::Level levels[] = {el::Level::Trace,   el::Level::Debug, el::Level::Fatal, el::Level::Error,
                                el::Level::Warning, el::Level::Verbose, el::Level::Info};
    for (el::Level level : levels) {
        conf.set(level, el::ConfigurationType::Format, "%datetime [%level] [tid: %thread] [%fbase] %line %msg");
        conf.set(level, el::ConfigurationType::Filename, path);
        conf.set(level, el::ConfigurationType::Enabled, "true");
        conf.set(level, el::ConfigurationType::ToFile, "true");
        conf.set(level, el::ConfigurationType::ToStandardOutput, "false");
        conf.set(level, el::ConfigurationType::SubsecondPrecision, "3");
        conf.set(level, el::ConfigurationType::PerformanceTracking, "false");
        // 5242880 bytes is 5 * 1024 * 1024, or 5 MiB.
        conf.set(level, el::ConfigurationType::MaxLogFileSize, "5242880");
    }
    el::Loggers::reconfigureAllLoggers(conf);
    // By default Easylogging++ aborts the process after a FATAL line; the flag keeps the host
    // running.
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
}

std::string appDataDirectory() {
    std::string dir;
    const char* appData = std::getenv("APPDATA");
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A variable that is set but empty counts as unset, and the next one is tried.
    if (appData && *appData)
        dir = appData;
    else if (xdg && *xdg)
        dir = xdg;
    else if (home && *home)
        dir = std::string(home) + "/.local/share";
    if (dir.empty())
        return dir;
    if (dir.back() != '/' && dir.back() != '\\')
        dir += '/';
    return dir;
}

std::string sdkPathComponent(const std::string& name) {
    std::string out = name;
    // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores.
    for (char& c : out) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.'
                          || c == '_' || c == '-';
        if (!keep)
            c = '_';
    }
    // The loop keeps dots, so these two names need their own check.
    if (out == "." || out == "..")
        out = "_";
    return out;
}

std::string sdkAppDirectory(const std::string& appID, const char* leaf) {
    const std::string dir = appDataDirectory();
    if (dir.empty())
        return dir;
    // With APPDATA=/data, the id "my app" and the leaf "logs" give "/data/pelko-sdk/my_app/logs/".
    return dir + "pelko-sdk/" + sdkPathComponent(appID) + "/" + leaf + "/";
}

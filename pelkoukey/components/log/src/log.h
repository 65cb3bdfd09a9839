// The library's trace log: one line per call of logFormatMessage, appended to "PelkoUKey.log" in
// a per-user directory and rotated by size. Troubles of the log itself go to syslog at debug
// level, never to the caller and never to standard output.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace pelko {

enum LogLevel { LOG_LVL_ASSERT = 0, LOG_LVL_ERROR = 1, LOG_LVL_WARN = 2, LOG_LVL_INFO = 3, LOG_LVL_DEBUG = 4,
                LOG_LVL_VERBOSE = 5 };

struct LogFileSpec {
    const char *name;
    size_t maxSize;
    int maxRotate;
};

constexpr size_t kLogLineMax = 2048;
constexpr size_t kLogRotateSize = 3145728;

int log_init();
void log_deinit();
void log_set_path(const char *dir);
int log_file_config(const LogFileSpec &spec);
void log_file_write(const char *line, size_t length);
void log_file_deinit();
void logFormatMessage(int level, const char *tag, const char *file, const char *func, long line, const char *fmt,
                      ...) __attribute__((format(printf, 6, 7)));
// Sends one text to the host's debugger channel (syslog, debug level).
void debugOutput(const char *text);

// The path of the open log file ("" while none is configured).
const char *logFilePath();

}  // namespace pelko

#define UKEY_LOG(level, ...) ::pelko::logFormatMessage(level, "UKEY", __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOGE(...) UKEY_LOG(::pelko::LOG_LVL_ERROR, __VA_ARGS__)
#define LOGW(...) UKEY_LOG(::pelko::LOG_LVL_WARN, __VA_ARGS__)
#define LOGI(...) UKEY_LOG(::pelko::LOG_LVL_INFO, __VA_ARGS__)
#define LOGD(...) UKEY_LOG(::pelko::LOG_LVL_DEBUG, __VA_ARGS__)

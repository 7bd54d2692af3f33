#pragma once
// The process-wide logger. Log through the KLOG_* macros, which record the calling function and
// line; a component's messages begin with its class name and a colon ("ConfigManager: ...").
// All functions here are thread-safe except setup_logger, which runs once during start-up
// (tests may call it again between runs).
#include <spdlog/spdlog.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kesmira {

// The logger every component uses. Before setup_logger it has no sinks: lines go nowhere.
spdlog::logger* logger();

#define KLOG_AT(level, ...) \
    ::kesmira::logger()->log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, level, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_AT(spdlog::level::debug, __VA_ARGS__)
#define KLOG_INFO(...) KLOG_AT(spdlog::level::info, __VA_ARGS__)
#define KLOG_WARNING(...) KLOG_AT(spdlog::level::warn, __VA_ARGS__)
#define KLOG_ERROR(...) KLOG_AT(spdlog::level::err, __VA_ARGS__)
#define KLOG_CRITICAL(...) KLOG_AT(spdlog::level::critical, __VA_ARGS__)

// Level names and numbers as the log files show them.
const char* level_name(spdlog::level::level_enum level);
int level_number(spdlog::level::level_enum level);

// The most recent INFO-or-higher lines, "HH:MM:SS | LEVEL | message", oldest first.
class LogBuffer {
public:
    static constexpr size_t CAPACITY = 200;
    void append(std::string line);
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
};
LogBuffer& LOG_BUFFER();

enum class ConsoleLog {
    Off,        // no console sink
    Auto,       // a console sink when standard error is a terminal
    On,         // always a console sink (on standard error, so standard output stays clean)
};

struct LoggerOptions {
    // The folder of the log files (start-up passes the application's logs folder).
    std::filesystem::path logs_dir;
    ConsoleLog console = ConsoleLog::Auto;
    // Default: DEBUG when APP_DEBUG is "1", else INFO.
    std::optional<spdlog::level::level_enum> console_level;
    // Write the start banner (it runs nvidia-smi).
    bool write_banner = true;
};

inline constexpr size_t ERROR_LOG_MAX_BYTES = 10u * 1024u * 1024u;
inline constexpr size_t ERROR_LOG_MAX_FILES = 5;  // error.log and four rotated ones
inline constexpr size_t MAIN_LOGS_KEPT = 2;

// Configures the sinks (console, per-run "app_{time}.json", rotated "error.log", LOG_BUFFER),
// keeps only the newest main logs, and writes the start banner.
spdlog::logger* setup_logger(const LoggerOptions& options);

// The main log file of this run, once setup_logger has run.
std::optional<std::filesystem::path> current_main_log_path();

// Reading logs back (blocking file I/O: call these from a worker, never a window's thread).
// The newest regular file in the logs folder by modification time; none when there is none.
std::optional<std::filesystem::path> newest_log_file(const std::filesystem::path& logs_dir);
// The last `count` lines of a text file without its final line break, read from the end in
// blocks: a long log costs about its tail. Throws std::runtime_error when the file cannot be read.
std::string last_lines(const std::filesystem::path& file, size_t count);

struct SystemInfo {
    std::string os;
    std::string runtime;
    unsigned cpu_count = 0;
    std::string ram_gb;  // one decimal, or "Unknown"
    std::string gpu;
};
SystemInfo get_system_info();

// The environment set-up's own level: there is no SETUP level, so it logs "[SETUP] …" at INFO.
void setup_info(const std::string& message);
// Logs "[SETUP_ERROR] …" at ERROR; with attach_exception, the exception being handled is appended.
enum class AttachException { No, Yes };
void setup_error(const std::string& message, AttachException attach = AttachException::No);

// Re-logs a line that a library logged through its own facility, keeping its level. Used by the
// bridges for Qt, whisper.cpp, FFmpeg and sherpa-onnx.
void log_foreign(spdlog::level::level_enum level, const std::string& component, const std::string& message,
                 const char* file = nullptr, int line = 0, const char* function = nullptr);

}  // namespace kesmira

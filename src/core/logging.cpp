/*
 * Builds the program's logger and the helpers that read its files back. A record passes the
 * logger's own level and then each sink's level, and goes to the console, a JSON file for this
 * run, a rotating error log and an in-memory buffer. Until setup_logger has run, logger() supplies
 * a logger without sinks, so early records are dropped. Setup opens the new main log and marks it
 * as in use before it deletes old ones. A mutex guards setup and the remembered log path, while
 * the buffer has its own lock.
 */
#include "core/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/local_time.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/system_info.h"

namespace fs = std::filesystem;

namespace kesmira {
namespace {

// Serialises setup_logger and guards the two globals below. Logging itself does not take it, so
// setup can write its banner while holding it.
std::mutex g_setup_mutex;
std::optional<fs::path> g_main_log_path;
// Tells other runs that this run's main log is in use, for the life of the process.
std::optional<platform::FileInUseMark> g_main_log_mark;

// The file name without folder and extension: src/core/json_input.cpp becomes "json_input".
std::string component_of(const spdlog::source_loc& source) {
    if (source.filename == nullptr) return "kesmira";
    return fs::path(source.filename).stem().string();
}

// Local time of a record: "%Y-%m-%d %H:%M:%S.mmm" or "%H:%M:%S".
enum class Stamp { DateAndTime, TimeOnly };

std::string format_time(spdlog::log_clock::time_point time, Stamp stamp) {
    if (stamp == Stamp::TimeOnly) return format_local_time(time, "%H:%M:%S");
    // Only the part below one second is kept: 12.345678 s gives 345, printed as ".345". It is cut
    // rather than rounded, so it cannot reach 1000 and disagree with the seconds.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    return fmt::format("{}.{:03d}", format_local_time(time, "%Y-%m-%d %H:%M:%S"), static_cast<int>(millis));
}

std::string location_of(const spdlog::details::log_msg& msg) {
    return fmt::format("{}:{}:{}", component_of(msg.source), msg.source.funcname ? msg.source.funcname : "",
                       msg.source.line);
}

// Shared by the colourless console and the "text" field of the JSON records. The level is padded
// to 8 characters, the length of "CRITICAL", so that the columns line up.
std::string plain_line(const spdlog::details::log_msg& msg) {
    return fmt::format("{} | {:<8} | {} - {}", format_time(msg.time, Stamp::DateAndTime), level_name(msg.level), location_of(msg),
                       std::string_view(msg.payload.data(), msg.payload.size()));
}

// One JSON object per record: the formatted text and the record's fields.
class JsonLineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string message(msg.payload.data(), msg.payload.size());
        const auto epoch = std::chrono::duration<double>(msg.time.time_since_epoch()).count();
        nlohmann::ordered_json record = {
            {"text", plain_line(msg)},
            {"record",
             {
                 {"time", {{"repr", format_time(msg.time, Stamp::DateAndTime)}, {"timestamp", epoch}}},
                 {"level", {{"name", level_name(msg.level)}, {"no", level_number(msg.level)}}},
                 {"name", component_of(msg.source)},
                 {"function", msg.source.funcname ? msg.source.funcname : ""},
                 {"line", msg.source.line},
                 {"file", msg.source.filename ? fs::path(msg.source.filename).filename().string() : ""},
                 {"message", message},
                 {"thread", msg.thread_id},
             }},
        };
        // The indent of -1 keeps the record on one line, and line breaks inside the message are
        // escaped, so a reader can split the file at line breaks. The replace handler puts U+FFFD
        // in place of invalid UTF-8; the default handler would throw and the record would be lost.
        const auto text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        dest.append(text.data(), text.data() + text.size());
        dest.push_back('\n');
    }
    // A spdlog formatter has to be clonable; this one holds no state, so a new object is as good
    // as a copy.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonLineFormatter>(); }
};

// Console lines with the time in green, the location in cyan and the level and message in the
// level's colour (colours only on a terminal).
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(bool colour) : colour_(colour) {}

protected:
    // base_sink calls this with its mutex held, so lines from several threads do not mix. The line
    // is put together here, which means that a formatter set on this sink has no effect.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view message(msg.payload.data(), msg.payload.size());
        std::string line;
        if (colour_) {
            const char* level_colour = colour_of(msg.level);
            line = fmt::format("\033[32m{}\033[0m | {}{:<8}\033[0m | \033[36m{}\033[0m - {}{}\033[0m\n",
                               format_time(msg.time, Stamp::DateAndTime), level_colour, level_name(msg.level), location_of(msg),
                               level_colour, message);
        } else {
            line = plain_line(msg) + "\n";
        }
        // Log lines go to stderr, which leaves stdout to the program's real output.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }

private:
    static const char* colour_of(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
            case spdlog::level::debug: return "\033[34;1m";
            case spdlog::level::info: return "\033[1m";
            case spdlog::level::warn: return "\033[33;1m";
            case spdlog::level::err: return "\033[31;1m";
            case spdlog::level::critical: return "\033[41;1m";
            default: return "";
        }
    }
    const bool colour_;
};

// Feeds the in-memory log with short lines: time of day, level and message, without date or source
// location.
class BufferSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line = fmt::format("{} | {:<5} | {}", format_time(msg.time, Stamp::TimeOnly), level_name(msg.level),
                                       std::string_view(msg.payload.data(), msg.payload.size()));
        // The sink's own mutex covers only its writers; readers of the buffer are kept apart by
        // the lock inside LogBuffer.
        LOG_BUFFER().append(std::string(strip(line)));
    }
    void flush_() override {}
};

// "app_2026-12-15_05-09-12_123456.json": unique per run and sorted by time.
fs::path new_main_log_path(const fs::path& dir) {
    auto now = std::chrono::system_clock::now();
    for (;;) {
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
        // Zero padding keeps the order of names equal to the order of times: without it 5
        // microseconds would sort after 123456. remove_old_main_logs depends on this order.
        auto path = dir / fmt::format("app_{}_{:06d}.json", format_local_time(now, "%Y-%m-%d_%H-%M-%S"),
                                      static_cast<long>(micros));
        std::error_code ec;
        if (!fs::exists(path, ec)) return path;
        // A taken name moves the moment itself forward, from _123456 to _123457. After _999999 the
        // seconds advance too, because both parts are derived from `now`.
        now += std::chrono::microseconds(1);
    }
}

bool is_main_log_name(const std::string& name) {
    // The prefix and suffix take up 9 characters together, so at least one more must stand between
    // them.
    return name.size() > 9 && name.starts_with("app_") && name.ends_with(".json");
}

// Deletes main logs beyond the newest MAIN_LOGS_KEPT, judging age by name and not by modification
// time. Files with other names, error.log among them, are not considered. A folder that cannot be
// opened yields no entries, so nothing is deleted.
void remove_old_main_logs(const fs::path& dir, const fs::path& current) {
    std::vector<fs::path> logs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.is_regular_file(ec) && is_main_log_name(entry.path().filename().string())) logs.push_back(entry.path());
    }
    std::sort(logs.begin(), logs.end());
    // The current run's file is always kept, even if a clock change sorted it first.
    size_t kept = 1;
    // Goes from newest to oldest. `kept` starts at 1 for the current file, so a limit of 3 would
    // leave that file and the two newest others.
    for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
        if (*it == current) continue;
        if (kept < MAIN_LOGS_KEPT) {
            ++kept;
            continue;
        }
        // A log that another running Kesmira (say, the open window) still writes is never deleted.
        platform::remove_if_unused(*it);
    }
}

// Only the exact value "1" turns on debug output; setup_logger asks for this when the options name
// no console level.
spdlog::level::level_enum default_console_level() {
    return platform::get_env("APP_DEBUG") == "1" ? spdlog::level::debug : spdlog::level::info;
}

}  // namespace

// The start-up logger is installed once, whichever thread comes first. The pointer returned is not
// owning: spdlog's registry holds the logger, and setup_logger replaces it there, so fetch it anew
// instead of storing it.
spdlog::logger* logger() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Until setup_logger runs the logger has no sinks.
        auto silent = std::make_shared<spdlog::logger>("kesmira");
        silent->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(silent));
    });
    return spdlog::default_logger_raw();
}

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "OFF";
    }
}

// The numbers written as "no" in the JSON records. They rise with severity, so a reader of the
// file can filter by comparing them.
int level_number(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return 5;
        case spdlog::level::debug: return 10;
        case spdlog::level::info: return 20;
        case spdlog::level::warn: return 30;
        case spdlog::level::err: return 40;
        case spdlog::level::critical: return 50;
        default: return 0;
    }
}

// Drops the oldest lines once CAPACITY is exceeded, so memory stays bounded by the number of
// lines, though not by their length.
void LogBuffer::append(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > CAPACITY) lines_.pop_front();
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// logging.
std::vector<std::string> LogBuffer::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void LogBuffer::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

// A function-local static is built on first use, and C++ makes that thread-safe, so the buffer
// exists whenever a sink first needs it.
LogBuffer& LOG_BUFFER() {
    static LogBuffer buffer;
    return buffer;
}

// The new logger replaces the default only after its sinks have been built. If the folder or a log
// file cannot be opened, the exception leaves the previous logger in place.
spdlog::logger* setup_logger(const LoggerOptions& options) {
    std::lock_guard lock(g_setup_mutex);
    if (options.logs_dir.empty()) throw std::invalid_argument("setup_logger: no logs folder given");
    const fs::path& dir = options.logs_dir;
    fs::create_directories(dir);

    std::vector<spdlog::sink_ptr> sinks;
    const bool console = options.console == ConsoleLog::On ||
                         (options.console == ConsoleLog::Auto && platform::stderr_is_terminal());
    if (console) {
        // Colour is decided separately from whether the console log is on: with ConsoleLog::On and
        // stderr redirected to a file, lines are written without escape codes.
        auto sink = std::make_shared<ConsoleSink>(platform::stderr_is_terminal());
        sink->set_level(options.console_level.value_or(default_console_level()));
        sinks.push_back(sink);
    }

    const fs::path main_log = new_main_log_path(dir);
    auto main_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(main_log.string());
    main_sink->set_formatter(std::make_unique<JsonLineFormatter>());
    main_sink->set_level(spdlog::level::debug);
    sinks.push_back(main_sink);

    const fs::path error_log = dir / "error.log";
    // spdlog counts only the rotated files besides the active one, hence the minus one: a total of
    // 5 would mean error.log and error.1.log to error.4.log.
    auto error_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(error_log.string(), ERROR_LOG_MAX_BYTES,
                                                                            ERROR_LOG_MAX_FILES - 1);
    error_sink->set_formatter(std::make_unique<JsonLineFormatter>());
    error_sink->set_level(spdlog::level::err);
    sinks.push_back(error_sink);

    auto buffer_sink = std::make_shared<BufferSink>();
    buffer_sink->set_level(spdlog::level::info);
    sinks.push_back(buffer_sink);

    auto configured = std::make_shared<spdlog::logger>("kesmira", sinks.begin(), sinks.end());
    // Lets everything through so that the sinks' levels alone decide. A stricter level here would
    // hide records from all the sinks at once.
    configured->set_level(spdlog::level::trace);
    // Errors reach disk at once; the rest is flushed by the periodic flusher and at exit.
    configured->flush_on(spdlog::level::warn);
    // If the first call to logger() came after the replacement, its call_once would put the silent
    // logger in place of the configured one.
    logger();  // make sure the start-up default has been installed before replacing it
    spdlog::set_default_logger(configured);
    spdlog::flush_every(std::chrono::seconds(2));
    g_main_log_path = main_log;
    // Must come before the clean-up below and after the sink has created the file. The mark is
    // what tells another run's clean-up to leave this log alone.
    g_main_log_mark = platform::FileInUseMark::acquire(main_log);

    remove_old_main_logs(dir, main_log);

    if (options.write_banner) {
        const auto info = get_system_info();
        KLOG_INFO("--- 🚀 APP START: {} ---", format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S"));
        KLOG_INFO("OS: {}", info.os);
        KLOG_INFO("Runtime: {}", info.runtime);
        KLOG_INFO("Hardware: {} CPUs, {}GB RAM", info.cpu_count, info.ram_gb);
        KLOG_INFO("GPU: {}", info.gpu);
        KLOG_INFO("Logging initialized. Main log: {}, Error log: {}", (dir / "app_{time}.json").string(),
                  error_log.string());
    }
    return spdlog::default_logger_raw();
}

// Empty until setup_logger has opened a main log. A call made while setup is running waits for it
// to end.
std::optional<fs::path> current_main_log_path() {
    std::lock_guard lock(g_setup_mutex);
    return g_main_log_path;
}

// Gathers the facts for the start-up banner. It can be slow, since the GPU query is given up to
// five seconds.
SystemInfo get_system_info() {
    SystemInfo info;
    info.os = platform::os_description();
    info.runtime = fmt::format("Kesmira {} (C++ {}, GCC {})", APP_VERSION, __cplusplus, __VERSION__);
    info.cpu_count = platform::logical_cpu_count();
    if (auto bytes = platform::total_memory_bytes()) {
        // Divides by 2^30, so 17179869184 bytes read "16.0".
        info.ram_gb = fmt::format("{:.1f}", static_cast<double>(*bytes) / 1073741824.0);
    } else {
        info.ram_gb = "Unknown";
    }
    const auto nvidia = platform::query_nvidia_gpus(std::chrono::seconds(5));
    // Keeps a tool that did not run apart from one that ran and listed no GPU; the two get
    // different texts.
    if (!nvidia.tool_ran) {
        info.gpu = "None detected or nvidia-smi missing";
    } else {
        std::string names;
        for (const auto& gpu : nvidia.gpus) names += (names.empty() ? "" : "\n") + gpu.name;
        info.gpu = names.empty() ? "None detected" : names;
    }
    return info;
}

void setup_info(const std::string& message) { KLOG_INFO("[SETUP] {}", message); }

// With AttachException::Yes the text of the exception being handled is added. That works only
// while a catch block is active; elsewhere current_exception is null and the message is logged
// alone.
void setup_error(const std::string& message, AttachException attach) {
    std::string detail;
    if (attach == AttachException::Yes) {
        if (auto current = std::current_exception()) {
            try {
                // An exception_ptr cannot be looked into directly; rethrowing it is the way to
                // reach what(). Both handlers end here, so nothing escapes to the caller.
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                detail = std::string(": ") + e.what();
            } catch (...) {
                detail = ": unknown exception";
            }
        }
    }
    KLOG_ERROR("[SETUP_ERROR] {}{}", message, detail);
}

void log_foreign(spdlog::level::level_enum level, const std::string& component, const std::string& message,
                 const char* file, int line, const char* function) {
    const std::string text = component.empty() ? message : component + ": " + message;
    // Without a file the component stands in as the source name, so component_of has something to
    // show. The text is passed as an argument to "{}" because braces in a foreign message would
    // otherwise be read as format fields.
    logger()->log(spdlog::source_loc{file != nullptr ? file : component.c_str(), line, function}, level, "{}", text);
}

// Judges by modification time and looks at regular files of any name, so error.log can be the
// result. On equal times the first one met stays. A missing or unreadable folder gives nothing.
std::optional<std::filesystem::path> newest_log_file(const std::filesystem::path& logs_dir) {
    std::optional<std::filesystem::path> newest;
    std::filesystem::file_time_type newest_time{};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs_dir, ec)) {
        // A separate error code per entry: a file that vanishes during the walk is skipped and the
        // walk goes on.
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec)) continue;
        const auto time = entry.last_write_time(entry_ec);
        if (entry_ec) continue;
        if (!newest || time > newest_time) {
            newest = entry.path();
            newest_time = time;
        }
    }
    return newest;
}

// Reads backwards from the end, so a large log is not loaded whole for a few lines. Binary mode
// keeps offsets equal to byte counts. A file with fewer lines than asked for is returned in full,
// less its final line break.
std::string last_lines(const std::filesystem::path& file, size_t count) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    in.seekg(0, std::ios::end);
    std::streamoff end = in.tellg();
    // Blocks from the end until enough line breaks are seen; a final line break ends no line.
    constexpr std::streamoff BLOCK = 64 * 1024;
    std::string tail;
    size_t breaks = 0;
    std::streamoff position = end;
    // Needs one break more than `count`, because the last one may merely close the final line.
    while (position > 0 && breaks <= count) {
        const std::streamoff size = std::min(BLOCK, position);
        position -= size;
        std::string block(static_cast<size_t>(size), '\0');
        in.seekg(position);
        in.read(block.data(), size);
        breaks += static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
        tail.insert(0, block);
    }
    if (!tail.empty() && tail.back() == '\n') tail.pop_back();
    size_t start = tail.size();
    // For "a\nb\nc" and a count of 2, the scan meets the break before "c", then the one before
    // "b", and stops with `start` at 2, giving "b\nc".
    for (size_t seen = 0; start > 0; --start) {
        if (tail[start - 1] == '\n' && ++seen == count) break;
    }
    return tail.substr(start);
}

}  // namespace kesmira

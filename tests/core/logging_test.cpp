/*
 * Checks logging by writing through the macros and helpers and reading the result back from each
 * sink: the JSON main log, error.log, the in-memory buffer and stderr. Each setup_logger call
 * starts a new main log and removes surplus old ones, and later messages go to the newest set-up.
 * The buffer outlives a single set-up, so tests that count its lines clear it first, and tests
 * that read log files flush the logger first. The remaining tests cover reading the end of a log
 * file and picking the newest one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Expects one JSON object per line. A malformed line makes parse throw, which fails the calling
// test. Empty lines are skipped because parse rejects empty input.
std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> records;
    std::istringstream in(test::read_file(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

std::vector<std::string> messages_in(const fs::path& path) {
    std::vector<std::string> messages;
    for (const auto& record : json_lines(path)) messages.push_back(record["record"]["message"]);
    return messages;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<fs::path> main_logs(const fs::path& dir) {
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        // Both ends of the name are tested, so app_debug.log and error.log are left out.
        if (name.starts_with("app_") && name.ends_with(".json")) logs.push_back(entry.path());
    }
    // Directory iteration has no defined order. The names carry the start time, so sorting them
    // puts the oldest log first.
    std::sort(logs.begin(), logs.end());
    return logs;
}

}  // namespace

TEST(Logging, EachLevelReachesTheRightSinks) {
    test::TempDir dir;
    LOG_BUFFER().clear();
    // The banner is switched off because its lines would also reach the buffer and upset the count
    // below.
    setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    KLOG_DEBUG("Probe: debug line");
    KLOG_INFO("Probe: info line");
    setup_info("installing ffmpeg");
    KLOG_ERROR("Probe: error line");
    logger()->flush();

    const auto main_log = *current_main_log_path();
    const auto main_messages = messages_in(main_log);
    for (const auto* text : {"Probe: debug line", "Probe: info line", "[SETUP] installing ffmpeg", "Probe: error line"})
        EXPECT_TRUE(contains(main_messages, text)) << text;

    const auto error_messages = messages_in(dir / "error.log");
    EXPECT_EQ(error_messages, (std::vector<std::string>{"Probe: error line"}));

    const auto buffer = LOG_BUFFER().lines();
    // Four messages were logged but the buffer leaves out the debug line. ASSERT stops the test
    // here, before the indexing below could run past the end.
    ASSERT_EQ(buffer.size(), 3u);
    EXPECT_TRUE(buffer[0].ends_with("| INFO  | Probe: info line")) << buffer[0];
    EXPECT_TRUE(buffer[1].ends_with("| INFO  | [SETUP] installing ffmpeg")) << buffer[1];
    EXPECT_TRUE(buffer[2].ends_with("| ERROR | Probe: error line")) << buffer[2];
    // The clock part differs on each run, so only the length is compared, with a sample time of
    // the same width. The level is padded to five characters here.
    EXPECT_EQ(buffer[0].size(), std::string("12:34:56 | INFO  | Probe: info line").size());

    // Records carry their level, the calling function and component.
    const auto records = json_lines(main_log);
    const auto error_record = std::find_if(records.begin(), records.end(), [](const auto& r) {
        return r["record"]["message"] == "Probe: error line";
    });
    ASSERT_NE(error_record, records.end());
    EXPECT_EQ((*error_record)["record"]["level"]["name"], "ERROR");
    EXPECT_EQ((*error_record)["record"]["level"]["no"], 40);
    EXPECT_EQ((*error_record)["record"]["name"], "logging_test");
    // The text form pads the level to eight characters, unlike the buffer's five.
    EXPECT_NE((*error_record)["text"].get<std::string>().find(" | ERROR    | logging_test:"), std::string::npos);
}

TEST(Logging, SetupErrorAttachesTheCurrentException) {
    test::TempDir dir;
    LOG_BUFFER().clear();
    setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    try {
        throw std::runtime_error("download refused");
    } catch (...) {
        // Has to be called inside the handler, since the current exception exists only there. Its
        // message is appended after a colon.
        setup_error("Ollama install failed", AttachException::Yes);
    }
    setup_error("plain");
    const auto lines = LOG_BUFFER().lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("[SETUP_ERROR] Ollama install failed: download refused")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[SETUP_ERROR] plain"));
}

TEST(Logging, OnlyTheTwoNewestMainLogsRemain) {
    test::TempDir dir;
    test::write_file(dir / "app_debug.log", "not a main log");
    std::vector<fs::path> created;
    for (int run = 0; run < 3; ++run) {
        setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
        KLOG_INFO("run {}", run);
        // Kept as a copy because the next set-up changes the current path.
        created.push_back(*current_main_log_path());
    }
    logger()->flush();
    // The third set-up removes the log of run 0 and keeps those of runs 1 and 2.
    EXPECT_EQ(main_logs(dir.path()), (std::vector<fs::path>{created[1], created[2]}));
    EXPECT_TRUE(fs::exists(dir / "app_debug.log"));
    EXPECT_TRUE(created[0] < created[1] && created[1] < created[2]);  // names sort by time
}

TEST(Logging, AMainLogAnotherRunStillWritesIsNeverDeleted) {
    test::TempDir dir;
    // Two older runs; the first is still going (the open window) and holds its log.
    test::write_file(dir / "app_2020-01-01_00-00-00_000000.json", "window\n");
    test::write_file(dir / "app_2020-01-01_00-00-01_000000.json", "finished command\n");
    test::write_file(dir / "app_2020-01-01_00-00-02_000000.json", "finished command\n");
    // Holds the mark that a run still writing to this log would hold.
    auto window = platform::FileInUseMark::acquire(dir / "app_2020-01-01_00-00-00_000000.json");
    ASSERT_TRUE(window);
    // Three new logs push all the 2020 ones out of the newest two, so only the mark can save the
    // first of them.
    for (int run = 0; run < 3; ++run) setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    EXPECT_TRUE(fs::exists(dir / "app_2020-01-01_00-00-00_000000.json"));
    EXPECT_FALSE(fs::exists(dir / "app_2020-01-01_00-00-01_000000.json"));
    EXPECT_FALSE(fs::exists(dir / "app_2020-01-01_00-00-02_000000.json"));

    // Once that run has ended, its log goes the way of the others.
    window.reset();
    // Releasing the mark deletes nothing by itself; the clean-up happens during the next set-up.
    setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    EXPECT_FALSE(fs::exists(dir / "app_2020-01-01_00-00-00_000000.json"));
}

TEST(Logging, BufferKeepsTheLast200Lines) {
    test::TempDir dir;
    LOG_BUFFER().clear();
    setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    for (int i = 1; i <= 201; ++i) KLOG_INFO("line {}", i);
    const auto lines = LOG_BUFFER().lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_TRUE(lines.front().ends_with("| line 2"));
    EXPECT_TRUE(lines.back().ends_with("| line 201"));
}

TEST(Logging, ErrorLogRotatesAtTenMegabytesKeepingFiveFiles) {
    test::TempDir dir;
    setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::Off, .write_banner = false});
    const std::string chunk(512 * 1024, 'e');
    // 140 chunks of half a mebibyte are more than five files of about ten megabytes can hold, so
    // the oldest errors must be discarded. The chunk is passed as an argument, not as the format
    // string.
    for (int i = 0; i < 140; ++i) KLOG_ERROR("{}", chunk);  // ~70 MB of errors
    logger()->flush();
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with("error")) {
            files.push_back(name);
            // A file may exceed the limit by about one record: the chunk plus 1 KiB for what
            // surrounds it.
            EXPECT_LE(fs::file_size(entry.path()), ERROR_LOG_MAX_BYTES + chunk.size() + 1024) << name;
        }
    }
    // The count includes the live error.log, which leaves four rotated files.
    EXPECT_EQ(files.size(), 5u);
    EXPECT_TRUE(fs::exists(dir / "error.log"));
}

TEST(Logging, ConsoleShowsDebugOnlyWithAppDebug) {
    for (const bool debug : {false, true}) {
        test::TempDir dir;
        test::ScopedEnv env("APP_DEBUG", debug ? std::optional<std::string>("1") : std::nullopt);
        // Capture begins before the set-up and ends after the flush, so everything the console
        // sink writes falls in between.
        testing::internal::CaptureStderr();
        setup_logger({.logs_dir = dir.path(), .console = ConsoleLog::On, .write_banner = false});
        KLOG_DEBUG("Probe: hidden unless debugging");
        KLOG_WARNING("Probe: always shown");
        logger()->flush();
        const auto console = testing::internal::GetCapturedStderr();
        // One comparison serves both rounds: the line must be present with APP_DEBUG set and
        // absent without it.
        EXPECT_EQ(console.find("Probe: hidden unless debugging") != std::string::npos, debug);
        EXPECT_NE(console.find("| WARNING  | logging_test:"), std::string::npos) << console;
        // The main log has the debug line either way.
        EXPECT_TRUE(contains(messages_in(*current_main_log_path()), "Probe: hidden unless debugging"));
    }
}

TEST(Logging, BannerAndGpuFromNvidiaSmi) {
    test::TempDir dir;
    const auto bin = dir / "bin";
    fs::create_directories(bin);
    // The test folder comes first, so a fake nvidia-smi there wins over an installed one. The rest
    // of PATH stays for the tools the scripts need.
    test::ScopedEnv path("PATH", bin.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"));

    // No script means that no fake program is written. From output such as "24576, NVIDIA GeForce
    // RTX 4090" only the name after the comma is kept, one GPU per line. Blank output and a
    // failing exit code give different texts.
    struct Case {
        std::optional<std::string> script;
        std::string gpu;
    } cases[] = {
        {std::nullopt, "None detected or nvidia-smi missing"},
        {"printf '24576, NVIDIA GeForce RTX 4090\\n6144, NVIDIA RTX A2000\\n'", "NVIDIA GeForce RTX 4090\nNVIDIA RTX A2000"},
        {"printf '  \\n'", "None detected"},
        {"echo 'NVIDIA-SMI has failed' >&2; exit 9", "None detected or nvidia-smi missing"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's program. fs::remove just returns false when there is none, as
        // in the first round.
        fs::remove(bin / "nvidia-smi");
        if (c.script) test::write_fake_program(bin, "nvidia-smi", *c.script);
        EXPECT_EQ(get_system_info().gpu, c.gpu);
    }

    LOG_BUFFER().clear();
    // write_banner is left at its default here, and the banner is expected in the buffer.
    setup_logger({.logs_dir = dir / "logs", .console = ConsoleLog::Off});
    const auto lines = LOG_BUFFER().lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_NE(lines[0].find("--- 🚀 APP START: "), std::string::npos);
    EXPECT_NE(lines[1].find("| OS: Linux "), std::string::npos);
    EXPECT_NE(lines[3].find("CPUs, "), std::string::npos);
    EXPECT_NE(lines[3].find("GB RAM"), std::string::npos);
    EXPECT_NE(lines[4].find("GPU: "), std::string::npos);
    // The braces must come through literally: the banner shows the name pattern, not the actual
    // file name.
    EXPECT_NE(lines[5].find("app_{time}.json"), std::string::npos);
    const auto info = get_system_info();
    EXPECT_GE(info.cpu_count, 1u);
    // Unknown is the text for a memory size that could not be determined.
    EXPECT_NE(info.ram_gb, "Unknown");
}

TEST(LastLines, TakesTheEndOfAFileInBlocks) {
    test::TempDir dir;
    std::string big;
    for (int i = 0; i < 20000; ++i) big += "row " + std::to_string(i) + " " + std::string(20, 'x') + "\n";
    // A final newline does not count as a further line, and asking for more lines than exist
    // returns them all. The Japanese case checks that multi-byte text is cut at the line break.
    const std::vector<std::tuple<std::string, size_t, std::string>> cases = {
        {"", 3, ""},           {"one\ntwo\nthree", 2, "two\nthree"},  {"one\ntwo\nthree\n", 2, "two\nthree"},
        {"only\n", 5, "only"}, {"日本語の行\n二行目\n", 1, "二行目"},
    };
    for (const auto& [content, count, expected] : cases) {
        test::write_file(dir / "log", content);
        EXPECT_EQ(last_lines(dir / "log", count), expected) << content;
    }
    // A missing file is an error, unlike an empty one, which gives an empty string.
    EXPECT_THROW(last_lines(dir / "absent", 1), std::runtime_error);
    test::write_file(dir / "big", big);
    const auto tail = last_lines(dir / "big", 200);
    // 20000 rows numbered from 0, less the last 200, make row 19800 the first one returned.
    EXPECT_EQ(tail.substr(0, 10), "row 19800 ");
    // The closing newline is dropped, so 200 lines are joined by 199 breaks.
    EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 199);
}

TEST(LastLines, TheNewestLogFileIsChosenByItsTime) {
    test::TempDir dir;
    // A missing folder and an empty one both give no value instead of throwing.
    EXPECT_FALSE(newest_log_file(dir / "absent").has_value());
    EXPECT_FALSE(newest_log_file(dir.path()).has_value());
    test::write_file(dir / "app_b.json", "b\n");
    test::write_file(dir / "app_a.json", "a\n");
    // Created after both files, yet it must not be chosen because it is a folder.
    fs::create_directories(dir / "z-folder");
    // Written last but dated an hour back, so the file time decides and not the order of writing.
    fs::last_write_time(dir / "app_a.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(newest_log_file(dir.path()), dir / "app_b.json");
}

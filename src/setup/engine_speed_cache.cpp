#include "setup/engine_speed_cache.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/logging.h"
#include "core/paths.h"
#include "core/version.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "speech/device_proof.h"
#include "speech/whisper_engine.h"
#include "speech/whisper_transcriber.h"

namespace kesmira::setup {
namespace {

// Checked before reading, so that an oversized file is never pulled into memory.
constexpr std::uintmax_t MAX_FILE_BYTES = 64 * 1024;

// A time the self-test could really have measured: positive or zero as allowed, finite, and
// below an hour (a window that takes longer is a broken measurement, not a slow machine).
bool plausible_seconds(const nlohmann::json& value, bool zero_allowed) {
    // get<double>() throws on a string or null, so the type is tested first; a wrong type then
    // counts as implausible instead of raising an exception out of load.
    if (!value.is_number()) return false;
    const double seconds = value.get<double>();
    return std::isfinite(seconds) && (zero_allowed ? seconds >= 0.0 : seconds > 0.0) && seconds < 3600.0;
}

}  // namespace

SpeedTestKey current_speed_test_key() {
    SpeedTestKey key;
    key.cpu_model = platform::cpu_model_name();
    // This count follows the CPU affinity of the process, so running pinned to fewer cores gives a
    // different key and a stored measurement stops matching.
    key.threads = static_cast<int>(platform::physical_core_count());
    key.backend = speech::engine_device_label(speech::engine_hardware());
    key.version = APP_VERSION;
    return key;
}

EngineSpeedCache::EngineSpeedCache() : EngineSpeedCache(app_paths().LOCAL_DATA_DIR / "engine_speed.json") {}

EngineSpeedCache::EngineSpeedCache(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<speech::EngineSpeed> EngineSpeedCache::load(const SpeedTestKey& key) const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec) return std::nullopt;  // never measured
    if (size > MAX_FILE_BYTES) {
        KLOG_WARNING("EngineSpeedCache: {} is too large to be a measurement; ignored", file_.string());
        return std::nullopt;
    }
    std::ifstream in(file_, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto data = nlohmann::json::parse(text, nullptr, false);
    const auto string_is = [&](const char* name, const std::string& expected) {
        return data.contains(name) && data[name].is_string() && data[name].get<std::string>() == expected;
    };
    if (data.is_discarded() || !data.is_object()) {
        KLOG_WARNING("EngineSpeedCache: {} is not a measurement; ignored", file_.string());
        return std::nullopt;
    }
    const bool same_key = string_is("cpu_model", key.cpu_model) && string_is("backend", key.backend) &&
                          string_is("version", key.version) && data.contains("threads") &&
                          data["threads"].is_number_integer() && data["threads"].get<long long>() == key.threads;
    if (!same_key) {
        KLOG_INFO(
            "EngineSpeedCache: the stored measurement was taken on another processor, device, thread count or "
            "version; it no longer counts");
        return std::nullopt;
    }
    const auto seconds = [&](const char* name, bool zero_allowed) {
        return data.contains(name) && plausible_seconds(data[name], zero_allowed);
    };
    if (!seconds("window_s", false) || !seconds("token_s", true) || !seconds("minimal_window_s", false) ||
        !seconds("minimal_token_s", true)) {
        KLOG_WARNING("EngineSpeedCache: {} holds no sound measurement; ignored", file_.string());
        return std::nullopt;
    }
    // Live recording's thread count and how much longer it takes there: one to all threads, and
    // at most proportionally slower.
    const bool live_sound = data.contains("live_threads") && data["live_threads"].is_number_integer() &&
                            data["live_threads"].get<long long>() >= 1 &&
                            data["live_threads"].get<long long>() <= key.threads && data.contains("live_scale") &&
                            data["live_scale"].is_number() && std::isfinite(data["live_scale"].get<double>()) &&
                            data["live_scale"].get<double>() >= 1.0 &&
                            data["live_scale"].get<double>() <=
                                static_cast<double>(key.threads) / data["live_threads"].get<double>() + 1e-9;
    if (!live_sound) {
        KLOG_WARNING("EngineSpeedCache: {} holds no sound measurement for live recording; ignored", file_.string());
        return std::nullopt;
    }
    speech::EngineSpeed speed;
    speed.live_threads = static_cast<int>(data["live_threads"].get<long long>());
    speed.live_scale = data["live_scale"].get<double>();
    speed.window_s = data["window_s"].get<double>();
    speed.token_s = data["token_s"].get<double>();
    speed.minimal_window_s = data["minimal_window_s"].get<double>();
    speed.minimal_token_s = data["minimal_token_s"].get<double>();
    speed.threads = key.threads;
    speed.device =
        data.contains("device") && data["device"].is_string() ? data["device"].get<std::string>() : key.backend;
    speed.took_s =
        data.contains("took_s") && plausible_seconds(data["took_s"], true) ? data["took_s"].get<double>() : 0.0;
    // Sound numbers can still be ones no machine gives (a hand-edited or damaged file): believed,
    // they would advise a model that cannot keep up.
    if (const auto why = speech::implausible_speed(speed)) {
        KLOG_WARNING("EngineSpeedCache: {} holds times no real machine gives ({}); ignored, the self-test measures "
                     "again",
                     file_.string(), *why);
        return std::nullopt;
    }
    // Older files say nothing about the load: taken as quiet.
    speed.under_load = data.contains("under_load") && data["under_load"].is_boolean() && data["under_load"].get<bool>();
    if (data.contains("others_cores") && data["others_cores"].is_number()) {
        const double others = data["others_cores"].get<double>();
        if (std::isfinite(others) && others >= 0.0 && others < 1e6) speed.others_cores = others;
    }
    return speed;
}

void EngineSpeedCache::store(const SpeedTestKey& key, const speech::EngineSpeed& speed) const {
    const nlohmann::ordered_json data = {
        {"cpu_model", key.cpu_model},
        {"threads", key.threads},
        {"backend", key.backend},
        {"version", key.version},
        {"window_s", speed.window_s},
        {"token_s", speed.token_s},
        {"minimal_window_s", speed.minimal_window_s},
        {"minimal_token_s", speed.minimal_token_s},
        {"device", speed.device},
        {"took_s", speed.took_s},
        {"live_threads", speed.live_threads > 0 ? speed.live_threads : key.threads},
        {"live_scale", speed.live_scale},
        {"others_cores", speed.others_cores},
        {"under_load", speed.under_load},
    };
    std::filesystem::create_directories(file_.parent_path());
    platform::write_file_atomically(file_, data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

SpeedMeasurement measure_engine_speed(const EngineSpeedCache& cache, const std::function<void(double)>& progress,
                                      const std::atomic<bool>* cancel) {
    const auto key = current_speed_test_key();
    speech::WhisperTranscriber::Options options;
    options.cache_dir = app_paths().TEMP_DIR;  // no model is fetched; the test writes its own
    speech::WhisperTranscriber engine(options);
    SpeedMeasurement result;
    result.speed = engine.measure_engine_speed(app_paths().TEMP_DIR, progress, cancel);
    result.busy = result.speed.under_load;
    result.busy_cores = result.speed.others_cores;
    if (result.busy) {
        // The times describe the load as much as the machine: a quiet measurement stays.
        if (auto earlier = cache.load(key); earlier && !earlier->under_load) {
            KLOG_WARNING(
                "EngineSpeedCache: other programs used {:.1f} processors during the speed test; the earlier "
                "measurement is kept",
                result.busy_cores);
            result.speed = *earlier;
            result.kept_earlier = true;
            return result;
        }
        KLOG_WARNING(
            "EngineSpeedCache: other programs used {:.1f} processors during the speed test; it is kept for now and "
            "taken again on a quieter start",
            result.busy_cores);
    }
    try {
        cache.store(key, result.speed);
    } catch (const std::exception& e) {
        KLOG_WARNING("EngineSpeedCache: the measurement cannot be kept in {}: {}", cache.file().string(), e.what());
    }
    return result;
}

SpeedMeasurement measure_engine_speed_in_child(const EngineSpeedCache& cache,
                                               const std::function<void(double)>& progress,
                                               const std::atomic<bool>* cancel) {
    const auto program = speech::engine_worker_program();
    std::string error;
    auto child = platform::ChildProcess::start({program.string(), SPEED_TEST_COMMAND, cache.file().string()},
                                               {.pipe_stdout = true, .pipe_stderr = true}, &error);
    if (!child) {
        KLOG_WARNING("EngineSpeedCache: the speed test cannot run in {} ({}); measuring here", program.string(), error);
        return measure_engine_speed(cache, progress, cancel);
    }
    // A raised cancel flag ends the child; the reader below then sees its output end.
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::thread watcher([&] {
        std::unique_lock lock(mutex);
        while (!finished) {
            if (cancel != nullptr && cancel->load()) {
                child->kill();
                return;
            }
            finished_cv.wait_for(lock, std::chrono::milliseconds(100));
        }
    });
    std::string pending;
    SpeedMeasurement result;
    char buffer[256];
    for (long n; (n = child->read_stdout(buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<size_t>(n));
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            const auto line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            // "busy CORES kept|new": other work slowed the run (see SpeedMeasurement).
            if (line.starts_with("busy ")) {
                result.busy = true;
                result.busy_cores = std::strtod(line.c_str() + 5, nullptr);
                if (!std::isfinite(result.busy_cores) || result.busy_cores < 0.0) result.busy_cores = 0.0;
                result.kept_earlier = line.ends_with(" kept");
                continue;
            }
            char* end = nullptr;
            const double fraction = std::strtod(line.c_str(), &end);
            if (end != line.c_str() && std::isfinite(fraction) && progress) progress(std::clamp(fraction, 0.0, 1.0));
        }
        if (pending.size() > 4096) pending.clear();  // not ours: no line of progress is that long
    }
    std::string last_error;
    while (auto line = child->read_stderr_line()) {
        if (!strip(*line).empty()) last_error = *line;
    }
    const auto code = child->wait_for(std::chrono::seconds(30));
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    finished_cv.notify_all();
    watcher.join();
    if (cancel != nullptr && cancel->load()) throw speech::TranscriptionCancelled();
    if (code != 0) {
        throw std::runtime_error("the speed test failed (" + (code ? "exit code " + std::to_string(*code) : std::string("no exit")) +
                                 ")" + (last_error.empty() ? std::string() : ": " + excerpt(without_control_chars(last_error), 200)));
    }
    auto speed = cache.load(current_speed_test_key());
    if (!speed) throw std::runtime_error("the speed test kept no measurement in " + cache.file().string());
    result.speed = *speed;
    return result;
}

int run_speed_test_worker(const std::filesystem::path& cache_file) {
    try {
        const auto measured = measure_engine_speed(EngineSpeedCache(cache_file), [](double fraction) {
            std::printf("%.4f\n", fraction);
            std::fflush(stdout);
        });
        if (measured.busy) std::printf("busy %.2f %s\n", measured.busy_cores, measured.kept_earlier ? "kept" : "new");
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace kesmira::setup

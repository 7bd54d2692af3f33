#pragma once
// The engine's measured speed, kept between runs. A measurement holds for the processor, thread
// count, engine device and program version it was taken with; when any of them changes it no
// longer counts and the self-test runs again. The file is outside input: anything in it that does
// not hold together is ignored.
// Thread-safe for readers; store replaces the file atomically.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "speech/engine_speed.h"

namespace kesmira::setup {

struct SpeedTestKey {
    std::string cpu_model;
    int threads = 0;
    std::string backend;  // the engine device label
    std::string version;
    bool operator==(const SpeedTestKey&) const = default;
};

// The key of this machine and program as they are now (the threads a file transcription uses).
SpeedTestKey current_speed_test_key();

class EngineSpeedCache {
public:
    // Default: "engine_speed.json" in the local application folder (the measurement belongs to
    // this machine, like the models).
    EngineSpeedCache();
    explicit EngineSpeedCache(std::filesystem::path file);

    // The measurement taken under `key`, if the file holds a sound one.
    std::optional<speech::EngineSpeed> load(const SpeedTestKey& key) const;
    // Throws std::system_error when the file cannot be written.
    void store(const SpeedTestKey& key, const speech::EngineSpeed& speed) const;
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

struct SpeedMeasurement {
    speech::EngineSpeed speed;  // the measurement that counts now
    // The new run was slowed by other work on the machine (speed.others_cores says how much)...
    bool busy = false;
    // ... and a measurement taken on a quiet machine before is kept instead of it.
    bool kept_earlier = false;
    double busy_cores = 0.0;  // other programs' processors during the new run
};

// Runs the engine's self-test (about 10 s on two cores) under this machine's current key and
// keeps the result in `cache`. A run the machine's other work slowed does not replace a quiet
// measurement; without one it is kept marked as taken under load, to be measured again.
// Progress 0..1. Throws as WhisperTranscriber::measure_engine_speed; a result that cannot be kept
// is still returned (and the failure logged).
SpeedMeasurement measure_engine_speed(const EngineSpeedCache& cache, const std::function<void(double)>& progress = {},
                                      const std::atomic<bool>* cancel = nullptr);

// The same in a short-lived child process (the kesmira program's hidden SPEED_TEST_COMMAND), so
// that what the engine's backends and the test models take goes back when it ends: the window
// measures on its first start and then idles for hours. Falls back to measuring here when the
// program cannot be started. Throws as measure_engine_speed, std::runtime_error when the child
// fails.
SpeedMeasurement measure_engine_speed_in_child(const EngineSpeedCache& cache,
                                               const std::function<void(double)>& progress = {},
                                               const std::atomic<bool>* cancel = nullptr);

inline constexpr const char* SPEED_TEST_COMMAND = "__speed-test";
// The child's side: measures, keeps the result in `cache_file` and prints its progress (0..1) on
// standard output, a number a line. Exit 0 when the measurement was kept.
int run_speed_test_worker(const std::filesystem::path& cache_file);

}  // namespace kesmira::setup

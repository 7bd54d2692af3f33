/*
 * Brings the machine to the state where speech and the local model can be used, and reports each
 * step. start_background_setup() runs check_env() on the caller's thread and starts a worker only
 * if something is lacking. The worker measures the speech engine's speed, then installs and starts
 * Ollama if no server answers, then pulls the model. mutex_ guards the callbacks, the target
 * model, the missing list and the thread handle; callbacks are copied out and called without it.
 * stop_ is passed down into the long steps, which is how the destructor ends them.
 */
#include "setup/setup_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>

#include "core/event_bus.h"
#include "core/logging.h"
#include "setup/engine_speed_cache.h"
#include "setup/resource_advisor.h"
#include "setup/setup_helper.h"
#include "speech/media_decoder.h"
#include "vision/vision.h"

namespace kesmira::setup {

// Turns an install result into the status shown to the user, carrying over the failure kind and
// the detail text. A successful result gives an empty report.
StatusReport install_failure_status(const SetupHelper::InstallResult& result) {
    using Problem = SetupHelper::InstallProblem;
    auto code = StatusCode::SetupEngineFailed;
    switch (result.problem) {
        case Problem::None: return {};
        case Problem::Unreachable: code = StatusCode::SetupEngineUnreachable; break;
        case Problem::NotPublished: code = StatusCode::SetupEngineNotPublished; break;
        case Problem::ChecksumMismatch: code = StatusCode::SetupEngineChecksumMismatch; break;
        case Problem::DiskFull: code = StatusCode::SetupEngineDiskFull; break;
        case Problem::BadArchive: code = StatusCode::SetupEngineBadArchive; break;
        case Problem::Cancelled: code = StatusCode::SetupEngineCancelled; break;
        case Problem::Failed: code = StatusCode::SetupEngineFailed; break;
    }
    return make_status(code).because(result.failure, result.detail);
}

const std::vector<std::string>& HEAVY_DEPS() {
    static const std::vector<std::string> deps{"whisper.cpp", "opencv", "ffmpeg"};
    return deps;
}

SetupManager::SetupManager() : SetupManager(Options{}) {}

// Fills in the real implementation for each option left empty, so a caller can replace single
// steps, for instance the wait or the speed test. The default wait captures `this`, so it is tied
// to this object's address and must not outlive it.
SetupManager::SetupManager(Options options) : options_(std::move(options)) {
    if (options_.bus == nullptr) options_.bus = &event_bus();
    if (!options_.wait_for_server) {
        options_.wait_for_server = [this](std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                // The probe comes before the deadline check, so even a timeout of 0 asks once.
                // stop_ is looked at between probes, so a stop is noticed after one probe and one
                // 250 ms pause at most.
                if (SetupHelper::is_ollama_running()) return true;
                if (stop_ || std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        };
    }
    if (!options_.recommend_model) options_.recommend_model = [] { return ResourceAdvisor::get_best_match().ollama; };
    if (!options_.speed_measured) {
        // One taken while the machine was busy is measured again.
        options_.speed_measured = [] {
            const auto kept = EngineSpeedCache().load(current_speed_test_key());
            return kept.has_value() && !kept->under_load;
        };
    }
    if (!options_.measure_speed) {
        options_.measure_speed = [](const std::function<void(double)>& progress, const std::atomic<bool>* stop) {
            // In a child: what the test used goes back to the system when it ends.
            const auto measured = measure_engine_speed_in_child(EngineSpeedCache(), progress, stop);
            auto report = speed_status(ResourceAdvisor::get_best_match());
            // Other work slowed it: said, and measured again at a later start.
            if (measured.busy && report.code == StatusCode::SpeedMeasured) report.code = StatusCode::SpeedMeasuredBusy;
            return report;
        };
    }
}

SetupManager::~SetupManager() {
    // Must be set before waiting: the worker sees it in the download, the pull and the server
    // wait. Without it the join could last as long as a whole model download.
    stop_ = true;
    wait();
}

// Takes the thread handle out under the lock but joins without it, because the worker needs mutex_
// for its own status calls and the two would otherwise block each other.
void SetupManager::wait() {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        finished = std::move(thread_);
    }
    // A thread cannot join itself. When this is called from a callback on the worker, the handle
    // is detached on the next line instead, since destroying a joinable std::thread ends the
    // program.
    if (finished.joinable() && finished.get_id() != std::this_thread::get_id()) finished.join();
    if (finished.joinable()) finished.detach();
}

std::string SetupManager::target_model() {
    std::lock_guard lock(mutex_);
    // Asked once and then kept, so the check and the later pull speak of the same model even if
    // the advice would change meanwhile. recommend_model runs with mutex_ held, so it must not
    // call back into methods that lock it.
    if (!target_model_) target_model_ = options_.recommend_model();
    return *target_model_;
}

// The callback is copied under the lock and called after it is released, so it may call this
// object again and a slow one does not hold up other threads.
void SetupManager::status(const StatusReport& text) {
    std::function<void(const StatusReport&)> callback;
    {
        std::lock_guard lock(mutex_);
        callback = on_status_;
    }
    if (callback) callback(text);
}

std::pair<bool, std::vector<std::string>> SetupManager::check_env() {
    setup_info("SetupManager: Checking environment dependencies...");
    std::vector<std::string> missing;
    // Linked into the program, except the image and media libraries, which come as plug-ins loaded
    // on use: their files are looked for, not loaded (that costs memory the check does not need).
    // A packaged build only reports what is missing.
    for (const auto& dep : HEAVY_DEPS()) {
        std::error_code ec;
        const bool found =
            dep == "opencv"   ? std::filesystem::is_regular_file(vision::plugin_file(), ec)
            : dep == "ffmpeg" ? std::filesystem::is_regular_file(speech::media_plugin_file(), ec)
                              : true;
        setup_info(std::string("SetupManager: ") + (found ? "Found" : "Missing") + " dependency " + dep);
    }
    const std::string model = target_model();
    // A server that answers is the engine, whoever started it (a system service, a container,
    // another user's install); the program matters only for starting one.
    const bool running = SetupHelper::is_ollama_running();
    const bool installed = SetupHelper::is_ollama_installed();
    // The model is looked for only when a server answers. An engine that is installed but stopped
    // therefore gives false here, so the setup runs and starts it.
    const bool has = running && SetupHelper::has_model(model);
    setup_info(fmt::format("SetupManager: Environment -> packaged: True, missing: [{}], ollama installed: {}, "
                           "server running: {}, target model: {}, present: {}",
                           fmt::join(missing, ", "), installed ? "True" : "False", running ? "True" : "False", model,
                           has ? "True" : "False"));
    const bool measured = options_.speed_measured();
    if (!measured) setup_info("SetupManager: The speech engine's speed is not measured on this machine yet.");
    // A missing speed measurement alone makes the result "not ready". The worker then measures,
    // finds server and model in place, and goes straight to completion.
    const bool ready = missing.empty() && (installed || running) && has && measured;
    ready_ = ready;
    {
        std::lock_guard lock(mutex_);
        missing_ = missing;
    }
    return {ready, missing};
}

// When all is ready, on_complete is called on the caller's thread before this returns; otherwise
// it is called on the worker. The environment check also runs on the caller's thread and can take
// seconds.
void SetupManager::start_background_setup(std::function<void(const StatusReport&)> on_status_change,
                                          std::function<void()> on_complete) {
    // While a setup is running the call does nothing: the new callbacks are not stored and the
    // earlier ones stay in use.
    if (running_) return;
    {
        std::lock_guard lock(mutex_);
        on_status_ = std::move(on_status_change);
        on_complete_ = std::move(on_complete);
    }
    auto [ready, missing] = check_env();
    if (ready) {
        std::function<void()> complete;
        {
            std::lock_guard lock(mutex_);
            complete = on_complete_;
        }
        if (complete) complete();
        return;
    }
    // Must come before the lock is taken, as wait() locks mutex_ itself. It also empties thread_;
    // assigning to a handle that is still joinable would end the program.
    wait();  // a finished earlier thread
    std::lock_guard lock(mutex_);
    // Set before the thread exists. If it were set after, a worker that finished quickly could
    // clear it first and the manager would look busy from then on.
    running_ = true;
    stop_ = false;
    thread_ = std::thread([this, missing = std::move(missing)]() mutable { run_install(std::move(missing)); });
}

bool SetupManager::start_server() {
    // The log is appended to, so its size before the start marks where this server's output
    // begins. last_server_output() uses it to leave out messages from earlier runs.
    const auto log_size = [] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(SetupHelper::server_log(), ec);
        return ec ? std::uintmax_t{0} : size;
    }();
    if (!SetupHelper::start_ollama_background()) {
        status(make_status(StatusCode::SetupEngineDidNotRun).with("log", SetupHelper::server_log().string()));
        return false;
    }
    if (options_.wait_for_server(SERVER_START_TIMEOUT)) return true;
    // A requested stop also ends the wait, and is no failure of the server, so no error is shown.
    if (stop_) return false;
    const auto [host, port] = SetupHelper::server_address();
    const std::string address = fmt::format("{}:{}", host, port);
    std::string why = fmt::format("the server did not answer at {} within {} s", address, SERVER_START_TIMEOUT.count());
    const auto last = SetupHelper::last_server_output(log_size);
    if (!last.empty()) why += " (it said: \"" + last + "\")";
    setup_error("SetupManager: Ollama did not start: " + why);
    // The status differs by whether the server wrote something before it went silent; only then is
    // there an output line to show.
    auto told = make_status(last.empty() ? StatusCode::SetupEngineNoAnswer : StatusCode::SetupEngineNoAnswerSaid)
                    .with("address", address)
                    .with("seconds", std::to_string(SERVER_START_TIMEOUT.count()))
                    .with("log", SetupHelper::server_log().string());
    if (!last.empty()) told.with("output", last);
    status(told);
    return false;
}

// The worker's body. Each early return goes through finish(), which clears running_ so that a
// later start is possible. Failing steps report their own status first.
void SetupManager::run_install(std::vector<std::string> missing) {
    setup_info(fmt::format("--- STARTING SETUP: Missing [{}] ---", fmt::join(missing, ", ")));
    // Heavy components are linked into the program; there is nothing to count when none is missing.
    if (!missing.empty()) status(make_status(StatusCode::SetupPreparing).with("count", std::to_string(missing.size())));
    auto finish = [this] {
        running_ = false;
        setup_info("--- SETUP THREAD TERMINATED ---");
    };
    // First, as it needs no network: the advice about Whisper models rests on it.
    measure_speed_if_needed();
    // The speed test may have ended because of a stop, so this is checked before any network work
    // begins.
    if (stop_) return finish();
    // A server that already answers is used as it is: nothing is installed or started beside it.
    if (!SetupHelper::is_ollama_running()) {
        if (!SetupHelper::is_ollama_installed()) {
            setup_info("SetupManager: Ollama not found. Attempting installation...");
            status(make_status(StatusCode::SetupInstallingEngine));
            int last_step = -1;
            const auto installed = SetupHelper::install_ollama_remote(
                [&](std::uint64_t received, std::uint64_t total) {
                    // The archive is over a gigabyte: a line per percent (per megabyte when the
                    // size is unknown) says it moves without flooding the status.
                    const double mb = static_cast<double>(received) / 1048576.0;
                    // With 157286400 of 1048576000 bytes the step is 15; with an unknown total it
                    // is 150, the whole megabytes. The product is formed in 64 bits, so
                    // multiplying by 100 does not overflow for an archive of this size.
                    const int step = total > 0 ? static_cast<int>(received * 100 / total) : static_cast<int>(mb);
                    // Starting from -1 lets step 0 through as the first line. A download that
                    // starts over gives a lower step, which differs as well and is shown.
                    if (step == last_step) return;
                    last_step = step;
                    if (total > 0) {
                        status(make_status(StatusCode::SetupDownloadingEngine)
                                   .with("received_mb", fmt::format("{:.1f}", mb))
                                   .with("total_mb", fmt::format("{:.1f}", static_cast<double>(total) / 1048576.0))
                                   .with("percent", std::to_string(step)));
                        // The bus takes a fraction, which cannot be formed without a total, so
                        // with an unknown size only the text moves.
                        options_.bus->publish_progress(static_cast<double>(received) / static_cast<double>(total));
                    } else {
                        status(make_status(StatusCode::SetupDownloadingEngineSoFar)
                                   .with("received_mb", fmt::format("{:.1f}", mb)));
                    }
                },
                &stop_);
            if (!installed) {
                setup_error("Ollama installation failed.");
                status(install_failure_status(installed));
                return finish();
            }
            status(make_status(StatusCode::SetupEngineInstalled));
        } else {
            setup_info("SetupManager: Ollama is installed but not running. Attempting to start...");
            status(make_status(StatusCode::SetupEngineWaking));
        }
        // start_server() has already told the user what went wrong, so nothing is added here.
        if (!start_server()) return finish();
    }
    setup_info("SetupManager: No components to install.");
    try {
        const std::string model = target_model();
        if (!SetupHelper::has_model(model)) {
            setup_info("Constructing AI Brain: Streaming pull for " + model + "...");
            StatusReport why = make_status(StatusCode::SetupModelFailed);
            const bool pulled = SetupHelper::pull_model_streaming(
                model,
                [&](const StatusReport& told, double fraction) {
                    // The pull returns only true or false. The cause comes through the progress
                    // callback, so it is copied here for the final status below.
                    if (told.code == StatusCode::SetupModelPullFailed) why.because(told.failure, told.detail);
                    status(told);
                    options_.bus->publish_progress(fraction);
                },
                &stop_);
            if (!pulled) {
                setup_error("Failed to pull " + model);
                status(why.with("model", model));
                return finish();
            }
            setup_info("Successfully pulled " + model);
        }
        // Set before the callback, so code called from there already sees the manager as ready.
        ready_ = true;
        std::function<void()> complete;
        {
            std::lock_guard lock(mutex_);
            complete = on_complete_;
        }
        // running_ is still true at this point, so a start_background_setup() call made from the
        // callback returns without doing anything.
        if (complete) complete();
    } catch (const std::exception& e) {
        setup_error(std::string("Unexpected error during setup: ") + e.what());
        status(make_status(StatusCode::SetupUnexpected).because(FailureKind::Other, e.what()));
    }
    finish();
}

// Does nothing when a valid measurement exists. A failure is shown but not passed on, so the
// engine and model steps follow even without a speed.
void SetupManager::measure_speed_if_needed() {
    if (options_.speed_measured()) return;
    status(make_status(StatusCode::SpeedMeasuring));
    try {
        int last_percent = -1;
        const StatusReport summary = options_.measure_speed(
            [&](double fraction) {
                const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
                options_.bus->publish_progress(fraction);
                // The bus gets every fraction, but a text appears only when the tens change: after
                // 30, 37 is silent and 41 is shown.
                if (percent / 10 == last_percent / 10) return;
                last_percent = percent;
                status(make_status(StatusCode::SpeedProgress).with("percent", std::to_string(percent)));
            },
            &stop_);
        // Puts the progress back to 0, since the engine download and the model pull report through
        // the same bus next.
        options_.bus->publish_progress(0.0);
        setup_info("SetupManager: " + status_text(summary));
        status(summary);
    } catch (const std::exception& e) {
        options_.bus->publish_progress(0.0);
        // A stop can surface as an exception from the test; it was asked for, so no failure is
        // shown.
        if (stop_) return;
        setup_error(std::string("SetupManager: The speed self-test failed: ") + e.what());
        status(make_status(StatusCode::SpeedFailed).because(FailureKind::Other, e.what()));
    }
}

SetupManager& setup_manager() {
    // Built on first use, which C++ makes thread-safe for a local static. Its destructor runs at
    // program exit and there stops and joins a worker that is still busy.
    static SetupManager instance;
    return instance;
}

}  // namespace kesmira::setup

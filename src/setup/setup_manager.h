#pragma once
// Makes sure the local AI environment is usable: the Ollama runtime installed, its server running,
// the recommended model present. What is missing is done on a background thread while the user
// works; progress goes to the status callback and download fractions to the event bus.
// Thread-safe. Callbacks and events are delivered on the setup thread (receivers hand window
// changes to the UI thread). Destroying the manager stops a running setup and waits for it.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "setup/setup_helper.h"

namespace kesmira {
class AppEventBus;
}

namespace kesmira::setup {

// The status that says why an install of the runtime failed and what to do.
StatusReport install_failure_status(const SetupHelper::InstallResult& result);

// The heavy libraries the application needs. They are linked into the program (a packaged
// build), so they are only reported, never installed at run time.
const std::vector<std::string>& HEAVY_DEPS();

class SetupManager {
public:
    struct Options {
        AppEventBus* bus = nullptr;  // default the process's
        // Waits at most the given time for a server we started to answer; true when it does.
        // Default: looks every quarter second.
        std::function<bool(std::chrono::milliseconds)> wait_for_server;
        // The Ollama model to have; default the resource advisor's recommendation.
        std::function<std::string()> recommend_model;
        // Whether the speech engine's speed is known for this machine as it is now; default: a
        // measurement kept under the current key.
        std::function<bool()> speed_measured;
        // Runs the speed self-test and keeps its result, telling its progress (0..1) and what it
        // found in the user's words; stops early when the flag is set. Throws on failure.
        std::function<StatusReport(const std::function<void(double)>&, const std::atomic<bool>*)> measure_speed;
    };

    SetupManager();
    explicit SetupManager(Options options);
    ~SetupManager();
    SetupManager(const SetupManager&) = delete;
    SetupManager& operator=(const SetupManager&) = delete;

    // (ready, missing components), on the caller's thread.
    std::pair<bool, std::vector<std::string>> check_env();
    // Checks, then completes at once or starts the setup thread. Does nothing while one runs.
    void start_background_setup(std::function<void(const StatusReport&)> on_status_change = {},
                                std::function<void()> on_complete = {});
    bool is_working() const { return running_; }
    bool is_fully_ready() const { return ready_; }
    // Blocks until a running setup thread has ended (the command line runs setup in the foreground).
    void wait();

    std::string target_model();

    // How long a server we started gets to answer.
    static constexpr std::chrono::seconds SERVER_START_TIMEOUT{30};

private:
    void run_install(std::vector<std::string> missing);
    // The speed self-test when no measurement holds; a failure is told and the setup goes on.
    void measure_speed_if_needed();
    void status(const StatusReport& text);
    // Starts the installed server and waits for it; on failure says why in the status.
    bool start_server();

    Options options_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // guards the fields below and the thread handle
    std::vector<std::string> missing_;
    std::function<void(const StatusReport&)> on_status_;
    std::function<void()> on_complete_;
    std::optional<std::string> target_model_;
    std::thread thread_;
};

// The process's manager, created on first use.
SetupManager& setup_manager();

}  // namespace kesmira::setup

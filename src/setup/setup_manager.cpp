#include "setup/setup_manager.h"

#include <fmt/ranges.h>

#include "core/event_bus.h"
#include "core/logging.h"
#include "setup/resource_advisor.h"
#include "setup/setup_helper.h"

namespace kesmira::setup {

const std::vector<std::string>& HEAVY_DEPS() {
    static const std::vector<std::string> deps{"whisper.cpp", "opencv", "ffmpeg"};
    return deps;
}

SetupManager::SetupManager() : SetupManager(Options{}) {}

SetupManager::SetupManager(Options options) : options_(std::move(options)) {
    if (options_.bus == nullptr) options_.bus = &event_bus();
    if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    if (!options_.recommend_model) options_.recommend_model = [] { return ResourceAdvisor::get_best_match().ollama; };
}

SetupManager::~SetupManager() {
    stop_ = true;
    wait();
}

void SetupManager::wait() {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        finished = std::move(thread_);
    }
    if (finished.joinable() && finished.get_id() != std::this_thread::get_id()) finished.join();
    if (finished.joinable()) finished.detach();
}

std::string SetupManager::target_model() {
    std::lock_guard lock(mutex_);
    if (!target_model_) target_model_ = options_.recommend_model();
    return *target_model_;
}

void SetupManager::status(const std::string& text) {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard lock(mutex_);
        callback = on_status_;
    }
    if (callback) callback(text);
}

std::pair<bool, std::vector<std::string>> SetupManager::check_env() {
    setup_info("SetupManager: Checking environment dependencies...");
    std::vector<std::string> missing;
    // Linked into the program: present by construction, so a packaged build that only reports.
    for (const auto& dep : HEAVY_DEPS()) setup_info("SetupManager: Found dependency " + dep);
    const std::string model = target_model();
    const bool installed = SetupHelper::is_ollama_installed();
    const bool has = installed && SetupHelper::has_model(model);
    setup_info(fmt::format("SetupManager: Environment -> packaged: True, missing: [{}], ollama installed: {}, "
                           "target model: {}, present: {}",
                           fmt::join(missing, ", "), installed ? "True" : "False", model, has ? "True" : "False"));
    const bool ready = missing.empty() && installed && has;
    ready_ = ready;
    {
        std::lock_guard lock(mutex_);
        missing_ = missing;
    }
    return {ready, missing};
}

void SetupManager::start_background_setup(std::function<void(const std::string&)> on_status_change,
                                          std::function<void()> on_complete) {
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
    wait();  // a finished earlier thread
    std::lock_guard lock(mutex_);
    running_ = true;
    stop_ = false;
    thread_ = std::thread([this, missing = std::move(missing)]() mutable { run_install(std::move(missing)); });
}

void SetupManager::run_install(std::vector<std::string> missing) {
    setup_info(fmt::format("--- STARTING SETUP: Missing [{}] ---", fmt::join(missing, ", ")));
    status("Preparing to install " + std::to_string(missing.size()) + " components...");
    auto finish = [this] {
        running_ = false;
        setup_info("--- SETUP THREAD TERMINATED ---");
    };
    const bool installed = SetupHelper::is_ollama_installed();
    const bool running = SetupHelper::is_ollama_running();
    if (!installed) {
        setup_info("SetupManager: Ollama not found. Attempting installation...");
        status("AI Engine missing. Installing Ollama (Remote)...");
        if (!SetupHelper::install_ollama_remote({}, &stop_)) {
            setup_error("Ollama installation failed.");
            status("Ollama Setup Failed. Please install manually.");
            return finish();
        }
        options_.sleep(std::chrono::seconds(2));
        // A fresh install has no server yet.
        if (!SetupHelper::is_ollama_running()) {
            SetupHelper::start_ollama_background();
            options_.sleep(std::chrono::seconds(3));
        }
    } else if (!running) {
        setup_info("SetupManager: Ollama is installed but not running. Attempting to start...");
        status("AI Engine is sleeping. Waking up...");
        SetupHelper::start_ollama_background();
        options_.sleep(std::chrono::seconds(3));
    }
    setup_info("SetupManager: No components to install.");
    try {
        const std::string model = target_model();
        if (!SetupHelper::has_model(model)) {
            setup_info("Constructing AI Brain: Streaming pull for " + model + "...");
            const bool pulled = SetupHelper::pull_model_streaming(
                model,
                [this](const std::string& text, double fraction) {
                    status(text);
                    options_.bus->publish_progress(fraction);
                },
                &stop_);
            if (!pulled) {
                setup_error("Failed to pull " + model);
                status("Failed to pull AI model: " + model);
                return finish();
            }
            setup_info("Successfully pulled " + model);
        }
        ready_ = true;
        std::function<void()> complete;
        {
            std::lock_guard lock(mutex_);
            complete = on_complete_;
        }
        if (complete) complete();
    } catch (const std::exception& e) {
        setup_error(std::string("Unexpected error during setup: ") + e.what());
        status(std::string("Fatal Setup Error: ") + e.what());
    }
    finish();
}

SetupManager& setup_manager() {
    static SetupManager instance;
    return instance;
}

}  // namespace kesmira::setup

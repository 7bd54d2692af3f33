#pragma once
// Between the two transcription screens and the services: starts file transcriptions and live
// recordings on the right threads, keeps the application state in step with the services'
// events, and runs the AI transformation of a finished transcript. Toolkit-free: screens read
// the application state and subscribe to the bus, handing widget changes to their own thread.
//
// Public operations come from the UI thread and never block on the engine or the network; the
// work runs on the controller's threads, which its destructor cancels and waits for.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/subscription.h"
#include "core/thread_group.h"
#include "llm/intent_router.h"
#include "llm/minutes_service.h"
#include "pipeline/transcription_service.h"

namespace kesmira {
class AppState;
}

namespace kesmira::pipeline {

struct TranscriptionControllerOptions {
    AppState* state = nullptr;  // default the process's
    AppEventBus* bus = nullptr; // default the process's
    TranscriptionService::Options service;  // its bus is this bus
    // Builds language-model clients for the router and the minutes service (tests pass their own).
    std::function<std::unique_ptr<llm::BaseLLMClient>(const std::string& provider)> make_client;
};

// The status a cancelled file transcription ends with.
inline constexpr const char* CANCELLED_STATUS = "キャンセルしました";

// The form a transformation chose, as the window names it ("議事録", "読みやすい文章" …).
std::string strategy_label(llm::TransformationStrategy strategy);

class TranscriptionController {
public:
    using Options = TranscriptionControllerOptions;

    TranscriptionController(ConfigManager& config_mgr, speech::WhisperTranscriber& transcriber,
                            store::HistoryManager* history = nullptr, Options options = {});
    ~TranscriptionController();
    TranscriptionController(const TranscriptionController&) = delete;
    TranscriptionController& operator=(const TranscriptionController&) = delete;

    std::vector<std::string> get_project_list();
    void start_file_transcription(const std::filesystem::path& file_path, const std::string& model_name,
                                  const std::string& language = "", bool use_diarization = false,
                                  const std::string& project_name = "", bool use_visual = false);
    // Asks the running file transcription to stop (it ends with a cancelled status, nothing stored).
    void cancel_file_transcription();
    void start_live_transcription(const std::string& model_name, const std::string& source,
                                  const std::string& project_name = "");
    void stop_live_transcription();
    void toggle_live_recording(const std::string& model_name, const std::string& source);
    void transform_transcript(std::optional<std::int64_t> meeting_id, const std::string& transcript,
                              const std::string& provider, const std::string& model,
                              const std::optional<llm::MinutesTemplate>& minutes_template = std::nullopt);
    // Waits for the file transcriptions and transformations started so far (tests, shutdown).
    void wait_for_background();

    ConfigManager& config_mgr() { return config_mgr_; }
    TranscriptionService& service() { return *service_; }
    llm::MinutesService& minutes_service() { return *minutes_service_; }
    llm::IntentRouter& router() { return *router_; }
    AppEventBus& bus() { return bus_; }
    AppState& app_state() { return state_; }

private:
    void run_in_background(std::function<void()> work);

    ConfigManager& config_mgr_;
    speech::WhisperTranscriber& transcriber_;
    store::HistoryManager* history_;
    AppState& state_;
    AppEventBus& bus_;
    std::unique_ptr<TranscriptionService> service_;
    std::unique_ptr<llm::MinutesService> minutes_service_;
    std::unique_ptr<llm::IntentRouter> router_;
    std::atomic<bool> cancel_file_{false};
    ThreadGroup background_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace kesmira::pipeline

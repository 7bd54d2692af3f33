#pragma once
// A desktop application over private services: its own settings, store and bus, a scripted speech
// engine, a language model that answers with fixed Japanese minutes, a recorder the test feeds,
// and a background setup the test completes. Shared by the window tests and the screenshot tool.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <QUrl>
#include <string>
#include <vector>

#include "capture/base_recorder.h"
#include "core/app_state.h"
#include "core/model_registry.h"
#include "llm/base_llm_client.h"
#include "speech/hub_model_cache.h"
#include "speech/model_manager.h"
#include "speech/speaker_diarization.h"
#include "speech/whisper_transcriber.h"
#include "support/store_env.h"
#include "ui/desktop_app.h"

namespace kesmira::test {

// Whisper as a script: every run answers with the same segments. With the gate closed, a run
// waits until it opens or the run is cancelled.
struct StoryBackend : speech::WhisperBackend {
    std::vector<speech::EngineSegment> segments;
    std::mutex mutex;
    std::condition_variable changed;
    bool gate_open = true;
    bool running = false;
    std::atomic<bool> no_model{false};  // loads fail as a model that cannot be downloaded

    void open_gate() {
        std::lock_guard lock(mutex);
        gate_open = true;
        changed.notify_all();
    }
    bool wait_running(std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return running; });
    }

    struct Model : speech::WhisperModel {
        StoryBackend* owner;
        explicit Model(StoryBackend* o) : owner(o) {}
        speech::DecodeOutput run(const std::vector<float>&, const speech::DecodeOptions&,
                                 const std::function<void(const speech::EngineSegment&)>& on_segment,
                                 const std::atomic<bool>* cancel) override {
            std::unique_lock lock(owner->mutex);
            owner->running = true;
            owner->changed.notify_all();
            while (!owner->gate_open && !(cancel != nullptr && *cancel)) {
                owner->changed.wait_for(lock, std::chrono::milliseconds(20));
            }
            owner->running = false;
            const auto segments = owner->segments;
            lock.unlock();
            for (const auto& s : segments) on_segment(s);
            return {"ja"};
        }
    };
    std::unique_ptr<speech::WhisperModel> load(const std::filesystem::path&, speech::Device, speech::ComputeType) override {
        if (no_model) {
            throw speech::ModelDownloadError("The model ggml-base.bin could not be downloaded: no network", "ggml-base.bin");
        }
        return std::make_unique<Model>(this);
    }
    bool has_gpu_backend() override { return false; }
};

struct DesktopFakes;

// A language model with fixed answers. With fakes, its model list is theirs and can be deleted
// from, and its chat answers stream from their script.
struct MinutesClient : llm::BaseLLMClient {
    explicit MinutesClient(DesktopFakes* fakes = nullptr) : fakes_(fakes) {}
    std::vector<std::string> get_available_models() override;
    bool delete_model(const std::string& model_name) override;
    std::string chat_streamed(const std::string& model_name, const std::vector<llm::Message>& messages,
                              const TextSink& on_text) override;
    std::string generate_minutes(const std::string&, const std::string&, const llm::VisualContexts&) override;
    std::string extract_category(const std::string&, const std::string&) override { return "定例会議"; }
    std::string generate_title(const std::string&, const std::string&) override { return "来期予算の確認"; }
    std::string chat(const std::string&, const std::vector<llm::Message>&) override;

private:
    DesktopFakes* fakes_;
};

// How the chat's model answers: pieces streamed one by one, as many as allowed.
struct ChatScript {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> pieces{"来期の予算では、", "広告費を**一割増**やす要望と、", "開発部の**二名増員**の計画が確認されました。"};
    std::optional<std::string> error;  // thrown instead of answering
    int allowed = 1000;                // pieces that may be handed out
    int streamed = 0;                  // pieces handed out
    std::vector<std::vector<llm::Message>> conversations;
    void allow(int pieces) {
        std::lock_guard lock(mutex);
        allowed = pieces;
        changed.notify_all();
    }
};

// A recorder fed by the test.
class ManualRecorder : public capture::BaseRecorder {
public:
    explicit ManualRecorder(const std::filesystem::path& dir) : BaseRecorder(dir, 10, 3) {}
    void start() override { is_recording_ = true; }
    // As the capture thread tells a lost, restored or given-up stream; a give-up ends the capture.
    void tell(const capture::StreamEvent& change) {
        if (change.kind == capture::StreamEvent::Kind::GaveUp) is_recording_ = false;
        report_stream_event(change);
    }
    // While held, a stop (on the service's finishing worker) waits, so the test decides when the
    // recording's own end arrives.
    void hold_stop() {
        std::lock_guard lock(stop_mutex_);
        stop_held_ = true;
    }
    void release_stop() {
        std::lock_guard lock(stop_mutex_);
        stop_held_ = false;
        stop_released_.notify_all();
    }
    void stop() override {
        {
            std::unique_lock lock(stop_mutex_);
            stop_released_.wait_for(lock, std::chrono::seconds(30), [this] { return !stop_held_; });
        }
        BaseRecorder::stop();
    }

protected:
    const char* class_name() const override { return "ManualRecorder"; }

private:
    std::mutex stop_mutex_;
    std::condition_variable stop_released_;
    bool stop_held_ = false;
};

// Two voices taking turns (0–10 s, 10–20 s, 20–31 s) as the diarizer hears them.
void write_two_voices(const std::filesystem::path& file);
// The segments of a short budget meeting, as the engine would give them.
std::vector<speech::EngineSegment> meeting_segments();
std::string meeting_minutes();

struct DesktopFakes : StoreEnv {
    DesktopFakes();
    ui::DesktopOptions options();

    AppState app_state;
    ModelRegistry models_registry;
    speech::ModelManager models{dir / "models", &models_registry};
    std::shared_ptr<StoryBackend> backend = std::make_shared<StoryBackend>();
    // Runs this program as the diarization worker (it must answer KESMIRA_TEST_HELPER=diarize-worker).
    speech::SpeakerDiarization diarizer{{.models = &models,
                                         .worker_command = {"/proc/self/exe"},
                                         .worker_environment = {{"KESMIRA_TEST_HELPER", "diarize-worker"}}}};
    std::atomic<ui::SetupPhase> setup_phase{ui::SetupPhase::Ready};
    // What the advisor says (unmeasured unless a test measures).
    std::mutex advice_mutex;
    setup::Recommendation advice{"CPU (small)", "small", "base", "gemma4:e2b", 15.5, 0.0, {}};
    std::function<void(const StatusReport&)> setup_status;
    std::function<void()> setup_complete;
    int setup_starts = 0;  // on the UI thread
    std::atomic<ManualRecorder*> recorder{nullptr};
    std::mutex models_mutex;
    std::vector<std::string> local_models{"gemma4:e2b"};
    ChatScript chat_script;
    // The transcripts the minutes were asked for, oldest first.
    std::mutex minutes_mutex;
    std::vector<std::string> minutes_transcripts;
    std::vector<std::string> models_list();
    // Folder requests wait here until the test answers them; URLs the settings opened.
    std::vector<std::function<void(const QString&)>> folder_requests;
    std::vector<std::string> opened_urls;
};

}  // namespace kesmira::test

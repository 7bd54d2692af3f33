#pragma once
// The live screen's logic without its widgets: forwards the bus's status, segment, finished and
// error events to callbacks, keeps the provisional tail of the running utterance (replaced by its
// final text), and forwards the user's commands to the transcription controller.
// Callbacks run on the publishing threads; a screen hands widget changes to its own thread.
// Destroying the view model ends its subscriptions, so no callback comes after it is gone.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/subscription.h"
#include "core/types.h"
#include "llm/minutes_template.h"

namespace kesmira {
class ConfigManager;
}

namespace kesmira::pipeline {

class TranscriptionController;

class LiveTranscriptionViewModel {
public:
    LiveTranscriptionViewModel(ConfigManager& config, TranscriptionController& ctrl);

    std::function<void(const std::string&)> on_status_changed;
    std::function<void(const std::string&)> on_segment_added;
    std::function<void(const TranscriptionFinished&)> on_transcription_finished;
    std::function<void(const std::string&)> on_error;
    // The provisional text of the running utterance, shown after the final text as a lighter
    // tail; empty when its final text has come (that text arrives through on_segment_added).
    std::function<void(const std::string&)> on_provisional_changed;
    // The recording's sound stream stopped, came back, or was given up.
    std::function<void(const CaptureStreamChange&)> on_capture_stream_changed;

    // The tail as it stands now.
    std::string provisional_text() const;

    // Saves the choices, then starts a live recording (nothing while one runs). A failure goes
    // to on_error as "起動失敗: …".
    void start_recording(const std::string& whisper_model, const std::string& source, const std::string& project_name,
                         const std::string& provider, const std::string& llm_model);
    void stop_recording();
    // Nothing for a transcript under 50 characters.
    // Minutes in `minutes_template` when one is given, else the free-form ones.
    void trigger_ai_transformation(std::optional<std::int64_t> meeting_id, const std::string& transcript,
                                   const std::string& provider, const std::string& model,
                                   const std::optional<llm::MinutesTemplate>& minutes_template = std::nullopt);

    TranscriptionController& ctrl() { return ctrl_; }

private:
    bool recording() const;

    ConfigManager& config_;
    TranscriptionController& ctrl_;
    mutable std::mutex provisional_mutex_;
    std::optional<std::int64_t> provisional_id_;  // under provisional_mutex_
    std::string provisional_;
    std::vector<Subscription> subscriptions_;
};

}  // namespace kesmira::pipeline

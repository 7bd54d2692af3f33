/*
 * Connects the event bus to one screen's callbacks and passes that screen's commands on to the
 * controller. The constructor registers one handler for each bus event it uses, and a handler
 * whose callback is unset does nothing. Only live text leaves state behind: the tail and its
 * utterance id, which change together under provisional_mutex_. Commands run the other way and are
 * gated on the shared "is_recording" state, so starting twice or stopping while idle has no
 * effect.
 */
#include "pipeline/live_transcription_view_model.h"

#include "core/logging.h"
#include "pipeline/window_error_text.h"

#include "core/app_state.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/text.h"
#include "pipeline/transcription_controller.h"

namespace kesmira::pipeline {

LiveTranscriptionViewModel::LiveTranscriptionViewModel(ConfigManager& config, TranscriptionController& ctrl)
    : config_(config), ctrl_(ctrl) {
    AppEventBus& bus = ctrl_.bus();
    subscriptions_.push_back(bus.on_job_status(StatusJob::Live, [this](const std::string& text) {
        if (on_status_changed) on_status_changed(text);
    }));
    subscriptions_.push_back(bus.on_segment([this](const Segment& segment) {
        if (on_segment_added) on_segment_added(segment.text);
    }));
    subscriptions_.push_back(bus.on_live_text([this](const LiveText& live) {
        std::string tail;
        {
            // Events arrive on publishing threads while provisional_text() may read from another,
            // so id and text are changed and copied under one lock.
            std::lock_guard lock(provisional_mutex_);
            if (live.provisional) {
                provisional_id_ = live.utterance_id;
                provisional_ = live.text;
            } else if (provisional_id_ && *provisional_id_ <= live.utterance_id) {
                // Its final text has come: the tail goes.
                provisional_id_.reset();
                provisional_.clear();
            } else {
                // A final older than the tail, or one that finds no tail, is not announced. With
                // utterance 7 as the tail, final 6 fails 7 <= 6 and leaves it standing; final 7 or
                // 8 clears it.
                return;
            }
            tail = provisional_;
        }
        // Called on the copy after the lock is released: a callback that asks for
        // provisional_text() would otherwise lock the same non-recursive mutex again.
        if (on_provisional_changed) on_provisional_changed(tail);
    }));
    subscriptions_.push_back(bus.on_capture_stream([this](const CaptureStreamChange& change) {
        if (on_capture_stream_changed) on_capture_stream_changed(change);
    }));
    subscriptions_.push_back(bus.on_finished([this](const TranscriptionFinished& payload) {
        if (on_transcription_finished) on_transcription_finished(payload);
    }));
    subscriptions_.push_back(bus.on_error([this](const std::string& message) {
        if (on_error) on_error(message);
    }));
}

std::string LiveTranscriptionViewModel::provisional_text() const {
    std::lock_guard lock(provisional_mutex_);
    return provisional_;
}

bool LiveTranscriptionViewModel::recording() const {
    return ctrl_.app_state().get("is_recording") == StateValue(true);
}

void LiveTranscriptionViewModel::start_recording(const std::string& whisper_model, const std::string& source,
                                                 const std::string& project_name, const std::string& provider,
                                                 const std::string& llm_model) {
    if (recording()) return;
    try {
        // Saving is inside the try too, so a failure here is also reported through on_error.
        // Choices already saved are not rolled back when the start fails.
        config_.set_whisper_model(whisper_model);
        config_.set_audio_source(source);
        config_.set_active_provider(provider);
        config_.set_last_model(llm_model, provider);
        ctrl_.start_live_transcription(whisper_model, source, project_name);
    } catch (const std::exception& e) {
        KLOG_ERROR("LiveTranscriptionViewModel: The recording could not start: {}", e.what());
        if (on_error) on_error("起動失敗: " + window_error_text(e));
    }
}

void LiveTranscriptionViewModel::stop_recording() {
    if (!recording()) return;
    ctrl_.stop_live_transcription();
}

void LiveTranscriptionViewModel::trigger_ai_transformation(std::optional<std::int64_t> meeting_id,
                                                           const std::string& transcript, const std::string& provider,
                                                           const std::string& model,
                                                           const std::optional<llm::MinutesTemplate>& minutes_template) {
    // Counts characters after stripping, not bytes: 20 kana take 60 bytes in UTF-8 but are still
    // too short. A refusal is silent, with no status shown.
    if (utf8_length(strip(transcript)) < 50) return;
    if (on_status_changed) on_status_changed("🧠 AI変換の準備中...");
    ctrl_.transform_transcript(meeting_id, transcript, provider, model, minutes_template);
}

}  // namespace kesmira::pipeline

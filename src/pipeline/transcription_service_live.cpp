// The live-recording operations of TranscriptionService.
#include <pthread.h>

#include <algorithm>
#include <ctime>

#include "capture/base_recorder.h"
#include "capture/visual_recorder.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "pipeline/live_transcription_manager.h"
#include "pipeline/transcription_service.h"
#include "platform/file_io.h"
#include "speech/media_decoder.h"
#include "speech/speech_detector.h"
#include "speech/whisper_transcriber.h"
#include "store/history_manager.h"

namespace kesmira::pipeline {
namespace fs = std::filesystem;

namespace {

constexpr const char* RECORDING_SOURCE_TYPE = "recording";  // a live recording not yet finalised
constexpr const char* INTERRUPTED_MARK = " (中断)";

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// Held by the recording process beside its MP3, so another start can tell a running recording
// from one a crash left behind.
fs::path live_mark_path(const fs::path& mp3) { return mp3.parent_path() / ("." + mp3.filename().string() + ".live"); }

}  // namespace

struct TranscriptionService::LiveRecording {
    std::shared_ptr<LiveTranscriptionManager> manager;
    std::int64_t meeting_id = 0;
    fs::path mp3_path;
    double start_time = 0.0;
    std::optional<platform::FileInUseMark> mark;
};

TranscriptionService::~TranscriptionService() {
    std::shared_ptr<LiveRecording> running;
    {
        std::lock_guard lock(live_mutex_);
        running = live_;
    }
    if (running) stop_live_recording();
    wait_for_finalization();
}

void TranscriptionService::wait_for_finalization() { background_.wait(); }

bool TranscriptionService::is_live_recording() const {
    std::lock_guard lock(live_mutex_);
    return live_ != nullptr;
}

std::optional<std::int64_t> TranscriptionService::current_meeting_id() const {
    std::lock_guard lock(live_mutex_);
    if (!live_) return std::nullopt;
    return live_->meeting_id;
}

capture::BaseRecorder* TranscriptionService::live_recorder() {
    std::lock_guard lock(live_mutex_);
    return live_ ? &live_->manager->recorder() : nullptr;
}

float TranscriptionService::live_input_level() const {
    std::lock_guard lock(live_mutex_);
    return live_ ? live_->manager->recorder().level() : 0.0f;
}

std::int64_t TranscriptionService::start_live_recording(const std::string& model_name, const std::string& source,
                                                        const std::optional<std::string>& language,
                                                        const std::string& project_name, const std::string& category,
                                                        std::function<void(const std::string&)> on_text_added) {
    KLOG_INFO("start_live_recording: Requested (model={}, source={}, project={})", model_name, source, project_name);
    options_.bus->publish_status("🔄 準備中... (機材の初期化とモデルのロード)");
    const bool force_gpu = config_.get_force_gpu();
    {
        background_.run([this, model_name, force_gpu] {
            KLOG_INFO("_load_model_worker: Starting async load for {}...", model_name);
            try {
                transcriber_.load_model(model_name, force_gpu);
                KLOG_INFO("_load_model_worker: Async load finished.");
            } catch (const std::exception& e) {
                KLOG_ERROR("_load_model_worker: Failed to load model: {}", e.what());
            }
        });
    }
    const std::string project = clean_project_name(project_name);
    const std::string timestamp = local_time_text("%Y%m%d_%H%M%S");
    const std::string timestamp_ui = local_time_text("%Y-%m-%d %H:%M:%S");

    const fs::path folder = options_.records_dir.value_or(app_paths().DEFAULT_RECORDS_DIR) / project;
    fs::create_directories(folder);
    // Two recordings started within one second still get files of their own.
    fs::path mp3 = folder / ("meeting_" + timestamp + ".mp3");
    for (int n = 2; fs::exists(mp3) || fs::exists(live_mark_path(mp3)); ++n) {
        mp3 = folder / ("meeting_" + timestamp + "_" + std::to_string(n) + ".mp3");
    }

    store::NewMeeting placeholder;
    placeholder.title = "会議録音 (" + timestamp_ui + ")";
    placeholder.audio_path = mp3.string();  // known from the start: a crash keeps the recording findable
    placeholder.model_info = model_name;
    placeholder.project_name = project;
    placeholder.category = category;
    placeholder.source_type = RECORDING_SOURCE_TYPE;
    const std::int64_t meeting_id = history_->add_meeting(placeholder);
    KLOG_INFO("start_live_recording: Placeholder meeting {} created", meeting_id);

    auto recording = std::make_shared<LiveRecording>();
    recording->meeting_id = meeting_id;
    recording->mp3_path = mp3;
    recording->start_time = capture::wall_clock_seconds();
    platform::write_file_atomically(live_mark_path(mp3), std::to_string(meeting_id));
    recording->mark = platform::FileInUseMark::acquire(live_mark_path(mp3));

    LiveTranscriptionManager::Options manager_options;
    manager_options.bus = options_.bus;
    manager_options.make_recorder = options_.make_recorder;
    if (config_.get_vad_filter()) manager_options.speech_detector = options_.speech_detector;
    store::HistoryManager* history = history_;
    manager_options.on_progress = [history, meeting_id](const std::string& transcript, const std::vector<Segment>& segments) {
        try {
            history->update_meeting(meeting_id, {{"transcript", transcript}, {"transcript_segments", segments}});
        } catch (const std::exception& e) {
            KLOG_WARNING("Live transcript of meeting {} could not be saved yet: {}", meeting_id, e.what());
        }
    };
    recording->manager = std::make_shared<LiveTranscriptionManager>(
        transcriber_, model_name, force_gpu, std::move(on_text_added), source, mp3,
        language && !language->empty() ? language : std::nullopt, std::move(manager_options));
    {
        std::lock_guard lock(live_mutex_);
        live_ = recording;
    }
    recording->manager->start();
    options_.bus->publish_status("🔴 録音中...");

    if (options_.visual_capture.value_or(config_.get_visual_capture_enabled())) {
        auto& visual = options_.visual_recorder != nullptr ? *options_.visual_recorder : capture::visual_recorder();
        if (const auto why = capture::VisualRecorder::unavailable_reason()) {
            KLOG_WARNING("VisualRecorder not available on this platform. ({})", *why);
        } else {
            KLOG_INFO("start_live_recording: Starting VisualRecorder.");
            visual.set_register([history](std::int64_t id, double timestamp_sec, const std::string& path) {
                history->add_visual_context(id, timestamp_sec, path);
            });
            visual.start(meeting_id);
        }
    }
    KLOG_INFO("start_live_recording: Started meeting {} (mp3={})", meeting_id, mp3.string());
    return meeting_id;
}

void TranscriptionService::stop_live_recording(FinalizeCallback finalize_callback) {
    KLOG_INFO("stop_live_recording: Stop command received.");
    options_.bus->publish_status("⏹️ 停止中... (最終処理と保存を実行中)");
    std::shared_ptr<LiveRecording> recording;
    {
        std::lock_guard lock(live_mutex_);
        recording = live_;
    }
    if (!recording) {
        KLOG_WARNING("stop_live_recording: No live recording is running.");
        if (finalize_callback) finalize_callback("", "");
        return;
    }
    auto& visual = options_.visual_recorder != nullptr ? *options_.visual_recorder : capture::visual_recorder();
    visual.stop();
    background_.run([this, recording, callback = std::move(finalize_callback)] { finalize(recording, callback); });
}

void TranscriptionService::finalize(std::shared_ptr<LiveRecording> recording, FinalizeCallback callback) {
    try {
        KLOG_INFO("_finalize_worker: Starting background finalization...");
        auto [full_text, segments] = recording->manager->stop();
        KLOG_INFO("_finalize_worker: {} characters, {} segments", utf8_length(full_text), segments.size());
        const double duration = capture::wall_clock_seconds() - recording->start_time;
        std::string category;
        if (duration >= options_.min_recording_s && !strip(full_text).empty()) {
            try {
                category = _extract_category_internal(full_text);
            } catch (const std::exception& e) {
                KLOG_WARNING("Category extraction failed: {}", e.what());
                category = "未分類";
            }
            std::string ai_title;
            try {
                ai_title = _generate_title_internal(full_text);
            } catch (const std::exception& e) {
                KLOG_WARNING("AI Title generation failed: {}", e.what());
            }
            const std::string timestamp_ui = local_time_text("%Y-%m-%d %H:%M:%S");
            const std::string title = !strip(ai_title).empty() ? ai_title + " (" + timestamp_ui + ")"
                                                               : "会議録音 (" + timestamp_ui + ")";
            history_->update_meeting(recording->meeting_id, {{"title", title},
                                                             {"transcript", full_text},
                                                             {"transcript_segments", segments},
                                                             {"audio_path", recording->mp3_path.string()},
                                                             {"category", category},
                                                             {"source_type", std::string("meeting")}});
        } else {
            KLOG_INFO("Recording discarded (duration={:.1f}s)", duration);
            history_->delete_meeting(recording->meeting_id);
        }
        if (callback) callback(full_text, category);
        options_.bus->publish_finished({std::nullopt, full_text, std::nullopt});
    } catch (const std::exception& e) {
        KLOG_ERROR("Error finalizing live recording: {}", e.what());
    }
    {
        std::lock_guard lock(live_mutex_);
        if (live_ == recording) live_.reset();
    }
    recording->mark.reset();
    std::error_code ec;
    fs::remove(live_mark_path(recording->mp3_path), ec);
}

std::vector<std::int64_t> TranscriptionService::recover_interrupted_recordings() {
    return pipeline::recover_interrupted_recordings(*history_, current_meeting_id());
}

std::vector<std::int64_t> recover_interrupted_recordings(store::HistoryManager& history,
                                                         std::optional<std::int64_t> running) {
    auto* history_ = &history;
    const auto own = running;
    std::vector<std::int64_t> kept;
    for (const auto& meeting : history_->get_all_meetings()) {
        if (meeting.source_type != RECORDING_SOURCE_TYPE || meeting.id == own) continue;
        const fs::path mp3 = meeting.audio_path.value_or("");
        const fs::path mark = mp3.empty() ? fs::path() : live_mark_path(mp3);
        if (!mark.empty() && platform::file_in_use(mark)) continue;  // still recording elsewhere
        // Judge the MP3 by what really decodes, not by its size.
        bool has_audio = false;
        std::error_code ec;
        if (!mp3.empty() && fs::is_regular_file(mp3, ec)) {
            try {
                has_audio = speech::decode_audio_16k_mono(mp3).size() > 1600;
            } catch (const std::exception& e) {
                KLOG_WARNING("Interrupted recording {}: its MP3 cannot be read: {}", meeting.id, e.what());
            }
        }
        const bool has_text = !strip(meeting.transcript.value_or("")).empty();
        try {
            if (has_audio || has_text) {
                const std::string title = meeting.title.value_or("会議録音") + INTERRUPTED_MARK;
                history_->update_meeting(meeting.id, {{"title", title}, {"source_type", std::string("meeting")}});
                KLOG_WARNING("Recovered interrupted recording {} ({}): kept with {} characters of transcript", meeting.id,
                             title, utf8_length(meeting.transcript.value_or("")));
                kept.push_back(meeting.id);
            } else {
                history_->delete_meeting(meeting.id);
                KLOG_INFO("Interrupted recording {} held neither audio nor text; removed", meeting.id);
            }
        } catch (const std::exception& e) {
            KLOG_ERROR("Interrupted recording {} could not be recovered: {}", meeting.id, e.what());
            continue;
        }
        if (!mark.empty()) fs::remove(mark, ec);
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace kesmira::pipeline

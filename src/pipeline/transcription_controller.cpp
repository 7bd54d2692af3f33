/*
 * Turns requests from the screens into work for the transcription service, the intent router and
 * the minutes service, and mirrors the resulting bus events into the application state. File
 * transcriptions and transformations run as closures on the background thread group, while live
 * start and stop go straight to the service. That work reports on the bus, and the handlers
 * subscribed in the constructor translate its events into state keys such as status_text and
 * is_processing. Teardown depends on a fixed order: raise the cancel flag, wait for the background
 * work, drop the subscriptions, then release the service.
 */
#include "pipeline/transcription_controller.h"

#include <fmt/format.h>

#include "core/app_state.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/logging.h"
#include "core/text.h"
#include "pipeline/window_error_text.h"
#include "speech/whisper_engine.h"
#include "speech/whisper_transcriber.h"
#include "store/history_manager.h"

namespace kesmira::pipeline {
namespace {

// A value of another type gives an empty string instead of an exception, so callers can treat it
// as blank.
std::string text_of(const StateValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return {};
}

}  // namespace

TranscriptionController::TranscriptionController(ConfigManager& config_mgr, speech::WhisperTranscriber& transcriber,
                                                 store::HistoryManager* history, Options options)
    : config_mgr_(config_mgr),
      transcriber_(transcriber),
      history_(history != nullptr ? history : &store::history_mgr()),
      state_(options.state != nullptr ? *options.state : state()),
      bus_(options.bus != nullptr ? *options.bus : event_bus()) {
    // Worked on as a copy because it is moved into the service below. The bus set by the caller
    // inside these options is overwritten, since the handlers below listen to bus_ alone and would
    // miss events published elsewhere.
    auto service_options = options.service;
    service_options.bus = &bus_;
    // A client maker set in the service options wins for the service; the router and the minutes
    // service take the top-level one in either case.
    if (options.make_client && !service_options.make_client) service_options.make_client = options.make_client;
    service_ = std::make_unique<TranscriptionService>(config_mgr_, transcriber_, history_, std::move(service_options));
    llm::MinutesService::Options minutes_options;
    minutes_options.history = history_;
    minutes_options.events = &bus_;
    minutes_options.make_client = options.make_client;
    minutes_service_ = std::make_unique<llm::MinutesService>(config_mgr_, std::move(minutes_options));
    router_ = std::make_unique<llm::IntentRouter>(config_mgr_, options.make_client);

    // The handlers capture this, so the subscriptions must not outlive the controller; the
    // destructor clears them explicitly.
    subscriptions_.push_back(bus_.on_status([this](const std::string& text) { state_.set("status_text", text); }));
    subscriptions_.push_back(bus_.on_progress([this](double value) { state_.set("transcription_progress", value); }));
    subscriptions_.push_back(bus_.on_segment([this](const Segment& segment) {
        // Only the single live worker appends, and only while recording.
        if (state_.get("is_recording") != StateValue(true)) return;
        // Reading, appending and writing back are separate steps, which is why this relies on a
        // single appender. A stored "Hello " and a segment "world" become "Hello world ", ready
        // for the next segment.
        state_.set("transcript_text", text_of(state_.get("transcript_text")) + segment.text + " ");
    }));
    // Reached by file transcriptions and by transform_transcript, which publish the same event.
    subscriptions_.push_back(bus_.on_finished([this](const TranscriptionFinished&) {
        state_.set("is_processing", false);
        state_.set("progress_visible", false);
        state_.set("status_text", std::string("処理完了 (履歴に保存しました)"));
    }));
    // The catch blocks of the background jobs only publish an error and leave it to this handler
    // to end the processing display.
    subscriptions_.push_back(bus_.on_error([this](const std::string& message) {
        state_.set("is_processing", false);
        state_.set("progress_visible", false);
        state_.set("status_text", "エラー: " + message);
    }));
}

TranscriptionController::~TranscriptionController() {
    // Raised before the wait so that a running file job ends early. Transformations do not read
    // this flag and are waited for until they return.
    cancel_file_ = true;
    wait_for_background();
    // Cleared only after the wait, so the last events of the background jobs still reach the
    // state. The service is then reset while the other members are alive, because the callback
    // given to stop_live_recording uses this.
    subscriptions_.clear();
    service_.reset();  // stops a live recording and waits for its finalisation
}

void TranscriptionController::run_in_background(std::function<void()> work) { background_.run(std::move(work)); }

void TranscriptionController::wait_for_background() { background_.wait(); }

std::vector<std::string> TranscriptionController::get_project_list() { return history_->get_projects(); }

void TranscriptionController::start_file_transcription(const std::filesystem::path& file_path,
                                                       const std::string& model_name, const std::string& language,
                                                       bool use_diarization, const std::string& project_name,
                                                       bool use_visual) {
    // Ignored before any state changes, so an empty path cannot leave the screen showing a job
    // that never started.
    if (file_path.empty()) return;
    state_.set("is_processing", true);
    state_.set("progress_visible", true);
    state_.set("transcription_progress", 0.0);
    // Lowered before the job is queued. Doing it inside the job could erase a cancel requested
    // between the queueing and the job's first step.
    cancel_file_ = false;
    // The arguments are captured by copy because the caller's references may be gone by the time
    // the job runs.
    run_in_background([this, file_path, model_name, language, use_diarization, project_name, use_visual] {
        const StatusJobScope scope(StatusJob::File);
        try {
            FileTranscriptionOptions job;
            job.language = language.empty() ? std::nullopt : std::optional<std::string>(language);
            job.use_diarization = use_diarization;
            // An empty name leaves the default project of FileTranscriptionOptions in place.
            if (!project_name.empty()) job.project_name = project_name;
            job.use_visual = use_visual;
            job.cancel = &cancel_file_;
            // The returned result is not needed here: the service publishes the finished event
            // itself, and the handler for it resets the processing flags.
            service_->transcribe_file_sync(file_path, model_name, job);
            KLOG_INFO("TranscriptionController: Task complete. Unloading Whisper...");
            transcriber_.unload();
        } catch (const speech::TranscriptionCancelled&) {
            KLOG_INFO("TranscriptionController: File transcription cancelled.");
            // A cancel publishes neither a finished nor an error event, so the flags those
            // handlers would reset are reset here.
            state_.set("is_processing", false);
            state_.set("progress_visible", false);
            bus_.publish_status(CANCELLED_STATUS);  // screens learn the work has ended
        } catch (const std::exception& e) {
            KLOG_ERROR("File transcription failed: {}", e.what());
            bus_.publish_error(window_error_text(e));
        }
    });
}

// Only raises the flag; the job ends at its next check and leaves through the cancelled branch.
// With no job running this has no effect, since the next start lowers the flag again.
void TranscriptionController::cancel_file_transcription() { cancel_file_ = true; }

void TranscriptionController::start_live_transcription(const std::string& model_name, const std::string& source,
                                                       const std::string& project_name) {
    const std::string language = text_of(state_.get("transcription_language"));
    // Set before the service starts, because the segment handler drops segments while this is not
    // true. The text is emptied as well, since that handler appends to whatever is there.
    state_.set("is_recording", true);
    state_.set("transcript_text", std::string());
    // A project given by the caller wins over the one in the state; the category comes from the
    // state in both cases.
    const std::string project = !project_name.empty() ? project_name : text_of(state_.get("project_name"));
    const std::string category = text_of(state_.get("category"));
    try {
        const auto id = service_->start_live_recording(model_name, source,
                                                       language.empty() ? std::nullopt : std::optional(language), project,
                                                       category);
        state_.set("current_meeting_id", static_cast<std::int64_t>(id));
    } catch (const std::exception& e) {
        KLOG_ERROR("Live transcription start error: {}", e.what());
        bus_.publish_error(window_error_text(e));
        // Undone by hand, since the error handler resets the processing flags but not this one.
        state_.set("is_recording", false);
    }
}

void TranscriptionController::stop_live_transcription() {
    state_.set("status_text", std::string("録音を終了し、最後のチャンクを処理中..."));
    // From here on the segment handler ignores late segments. The text of the last chunks arrives
    // through the callback below, which replaces the whole transcript.
    state_.set("is_recording", false);
    service_->stop_live_recording([this](const std::string& full_text, const std::string& category) {
        state_.set("transcript_text", full_text);
        // An empty category is read as the sign that the recording was not kept, and it leaves the
        // category in the state untouched.
        if (!category.empty()) {
            state_.set("category", category);
            state_.set("status_text", "ライブ文字起こし完了(分類: " + category + ")");
        } else {
            state_.set("status_text", std::string("ライブ文字起こし終了(短時間のため保存されませんでした)"));
        }
    });
}

void TranscriptionController::toggle_live_recording(const std::string& model_name, const std::string& source) {
    // A value of another type compares unequal to true and so counts as not recording.
    if (state_.get("is_recording") == StateValue(true)) {
        stop_live_transcription();
    } else {
        start_live_transcription(model_name, source);
    }
}

std::string strategy_label(llm::TransformationStrategy strategy) {
    using S = llm::TransformationStrategy;
    // There is no default branch, so a compiler can warn when a new strategy lacks a label. CLEAN
    // leaves the switch and takes the label after it.
    switch (strategy) {
        case S::MINUTES: return "議事録";
        case S::ACTION_ITEMS: return "アクションアイテム";
        case S::FAQ: return "Q&A";
        case S::SPEC: return "仕様書";
        case S::ARTICLE: return "記事";
        case S::CLEAN: break;
    }
    return "読みやすい文章";
}

void TranscriptionController::transform_transcript(std::optional<std::int64_t> meeting_id, const std::string& transcript,
                                                   const std::string& provider, const std::string& model,
                                                   const std::optional<llm::MinutesTemplate>& minutes_template) {
    // Surrounding whitespace does not count: 49 remaining characters return silently with no state
    // change, while 50 go on.
    if (utf8_length(strip(transcript)) < 50) return;
    run_in_background([this, meeting_id, transcript, provider, model, minutes_template] {
        const StatusJobScope job(StatusJob::Live);  // the live screen's transformation
        try {
            bus_.publish_status("🧠 AI解析中: 内容に合わせた最適な形式を選択しています...");
            const auto route = router_->route(transcript, provider, model);
            const std::string name = strategy_label(route.strategy);
            bus_.publish_status(fmt::format("🧠 AI思考中: {}として変換を実行中... ({})", name, route.reason));
            const std::string transformed = minutes_service_->generate_minutes_sync(transcript, provider, model, meeting_id, minutes_template);
            bus_.publish_status(fmt::format("✨ 完了: {}形式で整理しました。", name));
            // The third field carries the transformed text, where a file transcription passes
            // none. The meeting id may be absent for a transcript that belongs to no stored
            // meeting.
            bus_.publish_finished({meeting_id, transcript, transformed});
        } catch (const std::exception& e) {
            KLOG_ERROR("Transformation failed: {}", e.what());
            // The prefix tells a failed transformation from a failed transcription, as both arrive
            // at the same error handler.
            bus_.publish_error("AI変換失敗: " + window_error_text(e));
        }
    });
}

}  // namespace kesmira::pipeline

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
#include "pipeline/live_saver.h"
#include "pipeline/live_transcription_manager.h"
#include "pipeline/meeting_glossary.h"
#include "pipeline/transcription_service.h"
#include "pipeline/window_error_text.h"
#include "platform/file_io.h"
#include "speech/media_decoder.h"
#include "speech/speech_detector.h"
#include "speech/whisper_transcriber.h"
#include "store/history_manager.h"

namespace kesmira::pipeline {
namespace fs = std::filesystem;

namespace {

constexpr const char* RECORDING_SOURCE_TYPE = "recording";  // a live recording not yet finalised
// Recovery puts this after the title of a recording it keeps and changes the source type in the
// same update, so a later pass skips the row and the mark is not added twice.
constexpr const char* INTERRUPTED_MARK = " (中断)";

// Both the starting thread and the background finalisation call this, hence localtime_r with its
// own tm instead of the shared one of localtime. The result must fit 64 bytes with its terminator;
// the two formats used here give 15 and 19 characters.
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

// Temporary files of copies into the records folder that a kill cut short (".name.tmp-XXXXXX"):
// removed unless a process still writes them. Project folders are one level down.
void remove_unfinished_copies(const fs::path& records) {
    std::error_code ec;
    auto sweep = [](const fs::path& folder) {
        std::error_code error;
        // With the error_code form a folder that cannot be opened gives an empty range, so one
        // unreadable project does not stop the sweep of the others.
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            // Both tests are needed: ".talk.mp3.tmp-a1B2c3" matches, while a live mark such as
            // ".talk.mp3.live" also starts with a dot but must stay.
            if (!name.starts_with(".") || name.find(".tmp-") == std::string::npos) continue;
            if (!entry.is_regular_file(error)) continue;
            if (platform::remove_if_unused(entry.path()))
                KLOG_INFO("Removed an unfinished copy: {}", entry.path().string());
        }
    };
    if (!fs::is_directory(records, ec)) return;
    sweep(records);
    for (const auto& entry : fs::directory_iterator(records, ec)) {
        std::error_code error;
        // Links are passed over so the sweep does not follow one out of the records folder.
        if (entry.is_directory(error) && !entry.is_symlink(error)) sweep(entry.path());
    }
}

// Gives back a claimed recording name that was never used: the empty MP3 and the mark.
void release_claim(const fs::path& mp3, std::optional<platform::FileInUseMark>& mark) {
    std::error_code ec;
    // Only a file of zero bytes goes: one that has received any audio is kept, whatever made the
    // caller give up the name.
    if (fs::is_regular_file(mp3, ec) && fs::file_size(mp3, ec) == 0) fs::remove(mp3, ec);
    // The hold is dropped before the mark's file is removed, because a mark still held counts as
    // in use.
    mark.reset();
    platform::remove_if_unused(live_mark_path(mp3));
}

}  // namespace

struct TranscriptionService::LiveRecording {
    std::shared_ptr<LiveTranscriptionManager> manager;
    std::int64_t meeting_id = 0;
    fs::path mp3_path;
    double start_time = 0.0;
    double stop_time = 0.0;  // when the stop was asked
    std::optional<platform::FileInUseMark> mark;
    std::shared_ptr<LiveSaver> saver;
    std::optional<platform::FileInUseMark> saving_mark;
    // Why the model could not be loaded, once its load has failed (under the service's live_mutex_).
    struct ModelProblem {
        std::optional<std::string> what, window_text;
    };
    std::shared_ptr<ModelProblem> model_problem = std::make_shared<ModelProblem>();
};

// Stops a recording that is still running and waits for its finalisation, because the background
// tasks capture this and would otherwise use a destroyed service. If a stop was already asked, the
// call here returns at once and the wait covers the rest.
TranscriptionService::~TranscriptionService() {
    std::shared_ptr<LiveRecording> running;
    {
        // The lock covers only the copy, since stop_live_recording takes live_mutex_ itself.
        std::lock_guard lock(live_mutex_);
        running = live_;
    }
    if (running) stop_live_recording();
    wait_for_finalization();
}

// The model load begun by start_live_recording runs on the same background_, so it is waited for
// as well.
void TranscriptionService::wait_for_finalization() { background_.wait(); }

// Stays true after a stop until finalize has ended, since live_ is cleared there and not in
// stop_live_recording.
bool TranscriptionService::is_live_recording() const {
    std::lock_guard lock(live_mutex_);
    return live_ != nullptr;
}

std::optional<std::int64_t> TranscriptionService::current_meeting_id() const {
    std::lock_guard lock(live_mutex_);
    if (!live_) return std::nullopt;
    return live_->meeting_id;
}

// Has a value only between the stop and the end of finalize: how many pieces are done, and of how
// many, while the manager works off what is left.
std::optional<std::pair<int, int>> TranscriptionService::finishing_progress() const {
    std::lock_guard lock(live_mutex_);
    if (!finishing_) return std::nullopt;
    const auto progress = finishing_->manager->drain_progress();
    return std::pair{progress.done, progress.total};
}

// The pointer is borrowed from the manager and the lock ends with the return, so it must not be
// kept beyond the recording. Null when none is live.
capture::BaseRecorder* TranscriptionService::live_recorder() {
    std::lock_guard lock(live_mutex_);
    return live_ ? &live_->manager->recorder() : nullptr;
}

float TranscriptionService::live_input_level() const {
    std::lock_guard lock(live_mutex_);
    return live_ ? live_->manager->recorder().level() : 0.0f;
}

TranscriptionService::LiveDelay TranscriptionService::live_delay() const {
    std::lock_guard lock(live_mutex_);
    if (!live_) return {};
    return {live_->manager->backlog_seconds(), live_->manager->waiting_for_engine()};
}

// Set by finalize once the manager has stopped, and kept after the recording is gone until the
// next finalisation replaces it.
std::optional<SampleAccounting> TranscriptionService::last_live_accounting() const {
    std::lock_guard lock(live_mutex_);
    return last_accounting_;
}

TranscriptionService::LiveProblems TranscriptionService::live_problems() const {
    std::lock_guard lock(live_mutex_);
    if (!live_) return last_problems_;
    return {live_->model_problem->what, live_->model_problem->window_text, live_->manager->capture_failure()};
}

// Asks the recorder itself; start_time is no substitute, as it is taken before the recorder is
// started.
std::optional<double> TranscriptionService::live_capture_started() const {
    std::lock_guard lock(live_mutex_);
    if (!live_) return std::nullopt;
    return live_->manager->recorder().capture_began();
}

std::int64_t TranscriptionService::start_live_recording(const std::string& model_name, const std::string& source,
                                                        const std::optional<std::string>& language,
                                                        const std::string& project_name, const std::string& category,
                                                        std::function<void(const std::string&)> on_text_added) {
    KLOG_INFO("start_live_recording: Requested (model={}, source={}, project={})", model_name, source, project_name);
    const StatusJobScope job(StatusJob::Live);
    options_.bus->publish_status("🔄 準備中... (機材の初期化とモデルのロード)");
    const bool force_gpu = config_.get_force_gpu();
    auto recording = std::make_shared<LiveRecording>();
    {
        // The recording never waits for the model, nor depends on it: without one the audio is
        // still captured and kept, to be transcribed later, and the user is told why at once.
        background_.run([this, model_name, force_gpu, problem = recording->model_problem] {
            const StatusJobScope load_job(StatusJob::Live);  // the live screen tells what it finds
            KLOG_INFO("_load_model_worker: Starting async load for {}...", model_name);
            try {
                transcriber_.load_model(model_name, force_gpu);
                KLOG_INFO("_load_model_worker: Async load finished.");
            } catch (const std::exception& e) {
                KLOG_ERROR("_load_model_worker: Failed to load model: {}", e.what());
                const std::string text = window_error_text(e);
                {
                    std::lock_guard lock(live_mutex_);
                    problem->what = e.what();
                    problem->window_text = text;
                }
                // What the user reads first, then that the recording goes on; the details last.
                const auto [shown, detail] = split_detail(text);
                options_.bus->publish_status("⚠️ " + shown + " " + NO_MODEL_RECORDING_STATUS +
                                             (detail.empty() ? std::string() : std::string(DETAIL_SEPARATOR) + detail));
            }
        });
    }
    const std::string project = clean_project_name(project_name);
    const std::string timestamp = local_time_text("%Y%m%d_%H%M%S");
    const std::string timestamp_ui = local_time_text("%Y-%m-%d %H:%M:%S");

    const fs::path folder = options_.records_dir.value_or(app_paths().DEFAULT_RECORDS_DIR) / project;
    fs::create_directories(folder);
    // The name is claimed before the meeting exists: first the in-use mark, held from its
    // creation on (so a recovery elsewhere never takes the new meeting for an interrupted one),
    // then the MP3 itself, created exclusively (so two recordings started together never share a
    // file). A folder that cannot be written fails here, before any record is made.
    for (int n = 1; !recording->mark; ++n) {
        if (n > 1000) throw std::runtime_error("no free recording name in " + folder.string());
        const fs::path candidate =
            folder / ("meeting_" + timestamp + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".mp3");
        auto mark = platform::FileInUseMark::create_new(live_mark_path(candidate));
        if (!mark) continue;
        bool created = false;
        try {
            created = platform::create_new_file(candidate);
        } catch (...) {
            mark.reset();
            platform::remove_if_unused(live_mark_path(candidate));
            throw;
        }
        if (!created) {
            mark.reset();
            platform::remove_if_unused(live_mark_path(candidate));
            continue;
        }
        recording->mp3_path = candidate;
        recording->mark = std::move(mark);
    }
    const fs::path mp3 = recording->mp3_path;

    store::NewMeeting placeholder;
    placeholder.title = "会議録音 (" + timestamp_ui + ")";
    placeholder.audio_path = mp3.string();  // known from the start: a crash keeps the recording findable
    placeholder.model_info = model_name;
    placeholder.project_name = project;
    placeholder.category = category;
    placeholder.source_type = RECORDING_SOURCE_TYPE;
    std::int64_t meeting_id = 0;
    try {
        meeting_id = history_->add_meeting(placeholder);
    } catch (...) {
        release_claim(recording->mp3_path, recording->mark);
        throw;
    }
    KLOG_INFO("start_live_recording: Placeholder meeting {} created", meeting_id);
    recording->meeting_id = meeting_id;
    recording->start_time = capture::wall_clock_seconds();

    LiveTranscriptionManager::Options manager_options;
    manager_options.bus = options_.bus;
    manager_options.make_recorder = options_.make_recorder;
    if (config_.get_vad_filter()) manager_options.speech_detector = options_.speech_detector;
    store::HistoryManager* history = history_;
    manager_options.file_transcription_running = [this] { return file_jobs_.load() > 0; };
    auto glossary = std::make_shared<const MeetingGlossary>(MeetingGlossary::load(history_->db_path(), project));
    if (!glossary->empty()) {
        manager_options.vocabulary = glossary->vocabulary();
        manager_options.correct_text = [glossary](const std::string& text) { return glossary->correct(text); };
    }
    // Each final is appended on the saver's thread; a rebuild elsewhere gives way meanwhile.
    recording->saving_mark = history->mark_live_saving();
    recording->saver = std::make_shared<LiveSaver>([history, meeting_id](const std::vector<Segment>& segments) {
        return history->append_live_segments(meeting_id, segments);
    });
    manager_options.on_final = [saver = recording->saver](const std::vector<Segment>& segments) {
        saver->push(segments);
    };
    recording->manager = std::make_shared<LiveTranscriptionManager>(
        transcriber_, model_name, force_gpu, std::move(on_text_added), source, mp3,
        language && !language->empty() ? language : std::nullopt, std::move(manager_options));
    {
        std::lock_guard lock(live_mutex_);
        live_ = recording;
    }
    try {
        recording->manager->start();
    } catch (const std::exception& e) {
        // Nothing was recorded: the placeholder, the claimed name and the file made for it go.
        KLOG_ERROR("start_live_recording: The recording could not start: {}", e.what());
        {
            std::lock_guard lock(live_mutex_);
            if (live_ == recording) live_.reset();
        }
        recording->manager.reset();
        try {
            history_->delete_meeting(meeting_id);
        } catch (const std::exception& delete_error) {
            KLOG_ERROR("start_live_recording: Placeholder {} could not be removed: {}", meeting_id,
                       delete_error.what());
        }
        std::error_code ec;
        fs::remove(recording->mp3_path, ec);
        release_claim(recording->mp3_path, recording->mark);
        throw;
    }
    options_.bus->publish_status(RECORDING_STATUS);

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
    const StatusJobScope job(StatusJob::Live);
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
    {
        std::lock_guard lock(live_mutex_);
        if (finishing_ == recording) {
            // Already being finished (a second press, or the window closing right after the stop):
            // one finalisation stores it; its end stays the first stop.
            KLOG_INFO("stop_live_recording: Meeting {} is already being finished.", recording->meeting_id);
            return;
        }
        finishing_ = recording;
    }
    recording->stop_time = capture::wall_clock_seconds();
    auto& visual = options_.visual_recorder != nullptr ? *options_.visual_recorder : capture::visual_recorder();
    visual.stop();
    background_.run([this, recording, callback = std::move(finalize_callback)] { finalize(recording, callback); });
}

void TranscriptionService::finalize(std::shared_ptr<LiveRecording> recording, FinalizeCallback callback) {
    const StatusJobScope job(StatusJob::Live);
    try {
        KLOG_INFO("_finalize_worker: Starting background finalization...");
        // Waits until every chunk is transcribed: what is kept, and what is written, is all of it.
        auto [full_text, segments] = recording->manager->stop();
        // What the finals saved one by one hold is in the whole transcript stored below too; the
        // wait only keeps a crash from then on from losing them.
        if (const size_t unsaved = recording->saver->finish(std::chrono::seconds(10)); unsaved > 0) {
            KLOG_WARNING("{} live final(s) of meeting {} were not saved one by one; the whole transcript follows.",
                         unsaved, recording->meeting_id);
        }
        {
            std::lock_guard lock(live_mutex_);
            last_accounting_ = recording->manager->accounting();
        }
        KLOG_INFO("_finalize_worker: {} characters, {} segments", utf8_length(full_text), segments.size());
        // The length of the recording, not of the wait for its transcription.
        const double duration = recording->stop_time - recording->start_time;
        LiveProblems problems;
        {
            std::lock_guard lock(live_mutex_);
            problems = {recording->model_problem->what, recording->model_problem->window_text,
                        recording->manager->capture_failure()};
            last_problems_ = problems;
        }
        std::error_code ec;
        const bool has_audio = fs::is_regular_file(recording->mp3_path, ec) && fs::file_size(recording->mp3_path, ec) > 0;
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
        } else if ((problems.model || problems.capture) && (has_audio || !strip(full_text).empty())) {
            // Not the user's choice to end it short or silent: what was captured stays, whatever
            // its length, to be listened to or transcribed later.
            KLOG_INFO("Recording kept without a full transcript (duration={:.1f}s; model: {}; capture: {})", duration,
                      problems.model.value_or("loaded"), problems.capture.value_or("ran"));
            history_->update_meeting(recording->meeting_id, {{"transcript", full_text},
                                                             {"transcript_segments", segments},
                                                             {"audio_path", recording->mp3_path.string()},
                                                             {"source_type", std::string("meeting")}});
            std::lock_guard lock(live_mutex_);
            last_problems_.kept_without_transcript = true;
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
        if (finishing_ == recording) finishing_.reset();
    }
    recording->saving_mark.reset();
    recording->mark.reset();
    platform::remove_if_unused(live_mark_path(recording->mp3_path));
}

// Passes the id of this process's own recording so that it is left alone, and publishes a status
// for each recovered meeting that has only its text.
std::vector<RecoveredRecording> TranscriptionService::recover_interrupted_recordings() {
    auto kept = pipeline::recover_interrupted_recordings(*history_, current_meeting_id(), options_.records_dir);
    for (const auto& recovered : kept) {
        if (recovered.audio_missing) {
            options_.bus->publish_status("⚠️ 中断された録音を会議 " + std::to_string(recovered.id) +
                                         " として復元しました。音声は保存されていません。");
        }
    }
    return kept;
}

std::string recovered_recording_line(const RecoveredRecording& recovered) {
    return "An interrupted recording was recovered as meeting " + std::to_string(recovered.id) +
           (recovered.audio_missing ? " (its transcript only: no audio of it was saved)." : ".");
}

std::vector<RecoveredRecording> recover_interrupted_recordings(store::HistoryManager& history,
                                                               std::optional<std::int64_t> running,
                                                               const std::optional<fs::path>& records_dir) {
    remove_unfinished_copies(records_dir.value_or(app_paths().DEFAULT_RECORDS_DIR));
    auto* history_ = &history;
    const auto own = running;
    std::vector<RecoveredRecording> kept;
    for (const auto& listed : history_->get_all_meetings()) {
        if (listed.source_type != RECORDING_SOURCE_TYPE || listed.id == own) continue;
        const fs::path mp3 = listed.audio_path.value_or("");
        const fs::path mark = mp3.empty() ? fs::path() : live_mark_path(mp3);
        // A recording holds its mark from before its record exists until after its record is
        // final: a mark in use means it is running (here or elsewhere).
        if (!mark.empty() && platform::file_in_use(mark)) continue;
        // Read again: it may have been finalised since the list was taken.
        const auto current = history_->get_meeting(listed.id);
        if (!current || current->source_type != RECORDING_SOURCE_TYPE) continue;
        const auto& meeting = *current;
        // Whether the MP3 holds audio, from its first fraction of a second: never decoded whole.
        bool has_audio = false;
        std::error_code ec;
        if (!mp3.empty() && fs::is_regular_file(mp3, ec)) {
            try {
                has_audio = speech::probe_audio_seconds(mp3, 0.2) >= 0.1;
            } catch (const std::exception& e) {
                KLOG_WARNING("Interrupted recording {}: its MP3 cannot be read: {}", meeting.id, e.what());
            }
        }
        const bool has_text = !strip(meeting.transcript.value_or("")).empty();
        try {
            if (has_audio || has_text) {
                const std::string title = meeting.title.value_or("会議録音") + INTERRUPTED_MARK;
                store::ColumnUpdates values = {{"title", title}, {"source_type", std::string("meeting")}};
                // The finals it saved one by one become its transcript, indexed as a whole.
                if (has_text) values.emplace_back("transcript", *meeting.transcript);
                if (meeting.segments && !meeting.segments->empty()) values.emplace_back("transcript_segments", *meeting.segments);
                history_->update_meeting(meeting.id, values);
                KLOG_WARNING("Recovered interrupted recording {} ({}): kept with {} characters of transcript{}",
                             meeting.id, title, utf8_length(meeting.transcript.value_or("")),
                             has_audio ? "" : ", without audio");
                kept.push_back({meeting.id, !has_audio});
            } else {
                history_->delete_meeting(meeting.id);
                KLOG_INFO("Interrupted recording {} held neither audio nor text; removed", meeting.id);
            }
        } catch (const std::exception& e) {
            KLOG_ERROR("Interrupted recording {} could not be recovered: {}", meeting.id, e.what());
            continue;
        }
        if (!mark.empty()) platform::remove_if_unused(mark);
    }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return kept;
}

}  // namespace kesmira::pipeline

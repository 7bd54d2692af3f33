/*
 * Takes a media file through copying, speech recognition, glossary correction, optional speaker
 * labels and video frames, and an AI title and category, then stores it as a meeting and announces
 * it on the event bus. transcribe_file_sync drives that path and the helpers supply its stages.
 * Failures in copying, speaker labels, frames or titling are absorbed so the meeting can still be
 * stored, whereas a failure in recognition or storing is rethrown after the unused copy is
 * removed. One cancel flag is handed through the long stages and surfaces as
 * TranscriptionCancelled. Minutes for a stored meeting are a separate entry point that shares the
 * client maker and the history.
 */
#include "pipeline/transcription_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "pipeline/meeting_glossary.h"
#include "llm/llm_factory.h"
#include "llm/minutes_service.h"
#include "platform/file_io.h"
#include "speech/media_decoder.h"
#include "speech/media_transcription.h"
#include "speech/speaker_diarization.h"
#include "speech/speech_detector.h"
#include "speech/whisper_engine.h"
#include "speech/whisper_transcriber.h"
#include "store/history_manager.h"
#include "vision/vision.h"

namespace kesmira::pipeline {
namespace fs = std::filesystem;

namespace {

// Compared with a length in characters, not bytes: 17 Japanese characters take 51 bytes in UTF-8
// but are still too short.
constexpr size_t MIN_TEXT_CHARS = 50;
// Limits what is sent for a title; the category request gets the whole text.
constexpr size_t TITLE_INPUT_CHARS = 5000;
constexpr const char* TOO_SHORT = "文字起こしデータが不足しています(50文字以上必要です)。";

// Spells a flag the way Python does, for log lines and for the status text that reads "GPU=True".
const char* python_bool(bool value) { return value ? "True" : "False"; }

// Judges by the end of the name alone, ignoring case, so "Talk.MP4" counts as video; the content
// is not looked at.
bool is_video_name(const fs::path& path) {
    const std::string lower = fold_case(path.filename().string());
    for (const char* extension : {".mp4", ".mov", ".avi", ".mkv"}) {
        if (lower.ends_with(extension)) return true;
    }
    return false;
}

// A null flag means the work cannot be cancelled. Throwing, rather than returning a result, takes
// the caller through the catch branch that removes the copy.
void check_cancel(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load()) throw speech::TranscriptionCancelled();
}

// The last resort, used when no earlier choice is recorded and, for titles and categories, no
// model list could be had.
std::string default_model_for(const std::string& provider) {
    return provider == PROVIDER_GEMINI_API ? "gemini-2.0-flash" : "gemma4:e2b";
}

}  // namespace

std::vector<Segment> merge_segments_with_speakers(const std::vector<Segment>& segments,
                                                  const std::vector<speech::SpeakerTurn>& turns) {
    if (turns.empty()) return segments;
    std::vector<Segment> merged;
    merged.reserve(segments.size());
    for (const auto& segment : segments) {
        double best_overlap = 0.0;
        std::optional<int> speaker;
        for (const auto& turn : turns) {
            // The shared time is the earlier end minus the later start, with gaps clamped to zero.
            // A segment from 4 to 10 s overlaps a turn from 0 to 6 by 2 s and one from 6 to 12 by
            // 4 s, so the second turn's speaker is chosen.
            const double overlap = std::max(0.0, std::min(segment.end, turn.end) - std::max(segment.start, turn.start));
            // Strictly greater, so equal overlaps keep the turn listed first and turns that merely
            // touch the segment leave the speaker unset.
            if (overlap > best_overlap) {
                best_overlap = overlap;
                speaker = turn.speaker;
            }
        }
        // This matters for segments of no length: one that starts and ends at 5 s overlaps nothing
        // by measure, yet lies inside a turn from 3 to 8 s. Both bounds are inclusive, and the
        // first matching turn wins.
        if (!speaker) {
            const double middle = (segment.start + segment.end) / 2.0;
            for (const auto& turn : turns) {
                if (turn.start <= middle && middle <= turn.end) {
                    speaker = turn.speaker;
                    break;
                }
            }
        }
        Segment copy = segment;
        copy.speaker = speaker.value_or(0);
        merged.push_back(std::move(copy));
    }
    return merged;
}

TranscriptionService::TranscriptionService(ConfigManager& config, speech::WhisperTranscriber& transcriber,
                                           store::HistoryManager* history)
    : TranscriptionService(config, transcriber, history, Options{}) {}

TranscriptionService::TranscriptionService(ConfigManager& config, speech::WhisperTranscriber& transcriber,
                                           store::HistoryManager* history, Options options)
    : config_(config), transcriber_(transcriber), history_(history), options_(std::move(options)) {
    // The defaults are resolved once here, so the other methods can use the history, the bus, the
    // client maker and the detector without checking for null.
    if (history_ == nullptr) history_ = &store::history_mgr();
    if (options_.bus == nullptr) options_.bus = &event_bus();
    if (!options_.make_client) {
        // The lambda captures a pointer to the settings rather than this, so it depends only on
        // the ConfigManager staying alive.
        ConfigManager* settings = &config_;
        options_.make_client = [settings](const std::string& provider) {
            return llm::client_from_settings(*settings, provider);
        };
    }
    if (options_.speech_detector == nullptr) {
        // own_detector_ keeps ownership while the options hold a plain pointer, so later code
        // reads one pointer whether the detector was supplied or made here.
        own_detector_ = std::make_unique<speech::SpeechDetector>();
        options_.speech_detector = own_detector_.get();
    }
}


FileTranscriptionResult TranscriptionService::transcribe_file_sync(const fs::path& file_path,
                                                                   const std::string& model_name,
                                                                   const FileTranscriptionOptions& options) {
    // While it runs, a live recording waiting for the engine says why.
    ++file_jobs_;
    // The destructor lowers the counter on every way out, exceptions included; a count left too
    // high would make a live recording believe that a file still holds the engine.
    struct Done {
        std::atomic<int>& jobs;
        ~Done() { --jobs; }
    } done{file_jobs_};
    AppEventBus& bus = *options_.bus;
    const auto* cancel = options.cancel;
    KLOG_INFO("transcribe_file_sync: Starting for {} (model={}, project={}, visual={}, diarization={})",
              file_path.string(), model_name, options.project_name, python_bool(options.use_visual),
              python_bool(options.use_diarization));
    const StatusJobScope job(StatusJob::File);
    // These are declared outside the try block because the catch branches need them to decide
    // whether a copy must be deleted.
    std::error_code ec;
    bool made_copy = false;
    bool stored = false;  // once the meeting is stored, its recording is the copy
    fs::path final_copy;
    try {
        // With an error code the check does not throw, so a path that cannot be examined is
        // reported as missing too.
        if (file_path.empty() || !fs::exists(file_path, ec)) {
            KLOG_ERROR("transcribe_file_sync: File not found: {}", file_path.string());
            throw speech::MediaError("File not found: " + file_path.string(), FailureKind::Missing);
        }

        // The copy first: once the work is done, nothing about the source (deleted, moved, its
        // disk gone) can cost it. When no copy can be made, the meeting is still stored.
        const std::string project = clean_project_name(options.project_name);
        fs::path final_file_path;
        std::optional<std::string> copy_error;
        try {
            final_file_path = copy_into_records(file_path, project);
        } catch (const std::exception& e) {
            // Kept for the returned result as well as announced, so a caller that does not listen
            // to the bus can still report it.
            copy_error = e.what();
            KLOG_WARNING("transcribe_file_sync: The recording could not be copied into the records folder: {}",
                         e.what());
            bus.publish_status(
                std::string("⚠️ "
                            "録音ファイルを記録フォルダにコピーできませんでした。文字起こしは保存します: ") +
                e.what());
        }
        // A file already in the records folder is returned as it is, not copied. It must not count
        // as a copy, or a cancelled or failed attempt would delete the user's own recording.
        made_copy = !final_file_path.empty() && !fs::equivalent(file_path, final_file_path, ec);
        if (made_copy) final_copy = final_file_path;
        // The later stages read the copy when there is one, so the source may disappear while they
        // run.
        const fs::path source = final_file_path.empty() ? file_path : final_file_path;

        const bool force_gpu = config_.get_force_gpu();
        bus.publish_status(fmt::format("モデル読み込み中 (GPU={})...", python_bool(force_gpu)));
        KLOG_INFO("transcribe_file_sync: Loading Whisper model: {}", model_name);
        transcriber_.load_model(model_name, force_gpu, cancel);

        // The company's names: in Whisper's prompt, and written as the glossary spells them.
        const auto glossary = MeetingGlossary::load(history_->db_path(), project);

        bus.publish_status("文字起こし実行中...");
        auto progress = [&](double fraction) {
            bus.publish_progress(fraction);
            if (options.progress_callback) options.progress_callback(fraction);
        };
        // In windows: memory does not grow with the length of the file.
        const auto result = speech::transcribe_media_file(
            transcriber_, options.use_vad.value_or(config_.get_vad_filter()) ? options_.speech_detector : nullptr,
            source, model_name, force_gpu, options.language, progress, cancel, speech::STREAM_WINDOW_S,
            glossary.vocabulary());
        std::vector<Segment> segments = result.segments;
        // The segments and the full text are corrected separately because the meeting stores both,
        // and their spellings should agree.
        glossary.correct(segments);
        const std::string full_text = glossary.correct(result.text);

        if (options.use_diarization) {
            bus.publish_status("話者分離実行中...");
            try {
                auto& diarizer = options_.diarization != nullptr ? *options_.diarization : speech::diarization();
                const auto turns = diarizer.process_file(source, cancel);
                // Replaced only once diarization and merging have both succeeded, so a failure
                // leaves the unlabelled segments intact.
                segments = merge_segments_with_speakers(segments, turns);
                KLOG_INFO("Diarization merged: {} segments with speaker labels", segments.size());
            } catch (const speech::TranscriptionCancelled&) {
                throw;
            } catch (const std::exception& e) {
                KLOG_WARNING("Diarization failed, continuing without speaker labels: {}", e.what());
                bus.publish_status(std::string("⚠️ 話者分離スキップ: ") + e.what());
            }
        }
        KLOG_INFO("transcribe_file_sync: Transcription finished. Text length: {}", utf8_length(full_text));

        std::vector<VisualFrame> frames;
        if (options.use_visual && is_video_name(file_path)) {
            bus.publish_status("映像コンテキスト抽出中...");
            try {
                frames = extract_visual_frames(source, DEFAULT_FRAME_INTERVAL_S, cancel);
            } catch (const std::exception& e) {
                KLOG_ERROR("Failed to extract visual frames from {}: {}", file_path.string(), e.what());
            }
        }
        // Frame extraction does not throw on a cancel but returns the frames it has so far; this
        // check turns the raised flag into the exception.
        check_cancel(cancel);

        bus.publish_status("タイトル自動生成中...");
        std::string ai_title;
        std::string category = options.category;
        // The title is assigned before the category is requested, so it survives a failed category
        // request. If the title request itself throws, the category is not requested and keeps the
        // value from the options.
        try {
            ai_title = _generate_title_internal(full_text, cancel);
            if (options.category.empty()) category = _extract_category_internal(full_text, cancel);
        } catch (const std::exception& e) {
            KLOG_ERROR("AI Title/Category generation failed during file transcription.: {}", e.what());
        }
        // A request stopped by the cancel flag may end in the handler above like any other
        // failure. Checking again here keeps such a job from being stored with a fallback title.
        check_cancel(cancel);

        const std::string base_name = file_path.filename().string();
        // A title "Weekly" for talk.mp4 gives "Weekly (talk.mp4)"; a blank title falls back to the
        // fixed prefix followed by the file name.
        const std::string final_title = !strip(ai_title).empty() ? fmt::format("{} ({})", ai_title, base_name)
                                                                 : "ファイル文字起こし: " + base_name;
        KLOG_INFO("transcribe_file_sync: Saving to history. Title: {}", final_title);
        store::NewMeeting meeting;
        meeting.title = final_title;
        meeting.transcript = full_text;
        meeting.transcript_segments = segments;
        // Without a copy, the original (while it lasts) is better than nothing to play.
        if (!final_file_path.empty()) {
            meeting.audio_path = final_file_path.string();
        } else if (fs::is_regular_file(file_path, ec)) {
            // Stored as an absolute path so that it does not depend on the working directory of a
            // later run.
            meeting.audio_path = fs::absolute(file_path, ec).string();
        }
        meeting.model_info = model_name;
        meeting.project_name = project;
        meeting.category = category;
        const std::int64_t meeting_id = history_->add_meeting(meeting);
        // Must follow add_meeting directly. If recording the glossary uses or the frames throws
        // after this, the catch branches leave the copy alone, because the stored meeting points
        // at it.
        stored = true;
        glossary.record_uses(history_->db_path(), project, full_text);
        // The frames refer to the meeting by id, so they can only be added once it is stored.
        for (const auto& frame : frames) history_->add_visual_context(meeting_id, frame.timestamp_sec, frame.image_path);

        // The empty third field says that there is no transformed text, only a transcript.
        bus.publish_finished({meeting_id, full_text, std::nullopt});
        return {full_text, segments, frames, meeting_id, copy_error};
    } catch (const speech::TranscriptionCancelled&) {
        KLOG_INFO("transcribe_file_sync: Cancelled: {}", file_path.string());
        // The copy made for a transcription the user called off goes with it.
        if (made_copy && !stored) fs::remove(final_copy, ec);
        // Rethrown without a status from here; the caller words the end of a cancelled job, as the
        // controller does.
        throw;
    } catch (const std::exception& e) {
        KLOG_ERROR("transcribe_file_sync: Unexpected error during transcription of {}: {}", file_path.string(), e.what());
        // The copy this attempt made belongs to no meeting: each failed try would leave one more.
        if (made_copy && !stored && fs::remove(final_copy, ec)) {
            KLOG_INFO("transcribe_file_sync: Removed the copy {} of the failed attempt", final_copy.string());
        }
        bus.publish_status("❌ 文字起こし失敗");
        throw;
    }
}

fs::path TranscriptionService::copy_into_records(const fs::path& file, const std::string& project_folder) {
    const fs::path folder = options_.records_dir.value_or(app_paths().DEFAULT_RECORDS_DIR) / project_folder;
    // A failure here or in the copy below throws, and transcribe_file_sync catches it and
    // continues with the original file.
    fs::create_directories(folder);
    const fs::path target = folder / file.filename();
    std::error_code ec;
    // Without this, transcribing a file that already lies in the folder would make a second,
    // numbered copy of it. A target that does not exist yet gives false, not an exception, and the
    // copy goes ahead.
    if (fs::equivalent(file, target, ec)) return target;
    // Never over another meeting's recording: a taken name gets a number.
    KLOG_INFO("transcribe_file_sync: Copying {} to {}", file.string(), target.string());
    const auto written = platform::copy_to_new_file(file, folder, file.filename().string());
    if (written != target) KLOG_INFO("transcribe_file_sync: {} was taken; the copy is {}", target.string(), written.string());
    // This may differ from target, so callers must use the returned path and not rebuild it from
    // the file name.
    return written;
}

std::vector<VisualFrame> TranscriptionService::extract_visual_frames(const fs::path& video_path, double interval_s,
                                                                     const std::atomic<bool>* cancel) {
    std::vector<VisualFrame> contexts;
    try {
        KLOG_INFO("extract_visual_frames: Processing {}", video_path.string());
        auto reader = vision::Video::open(video_path);
        if (!reader) {
            KLOG_ERROR("extract_visual_frames: Could not open video file {}", video_path.string());
            return contexts;
        }
        const double fps = reader->frames_per_second();
        // An unknown frame rate gives a duration of zero, which ends the loop below before its
        // first frame and avoids a division by zero.
        const double duration = fps > 0 ? reader->frame_count() / fps : 0.0;
        KLOG_DEBUG("extract_visual_frames: Video duration: {:.1f}s, FPS: {}", duration, fps);
        // Written as a negation so that NaN is caught along with zero and negative values. An
        // interval of zero would keep the time at 0 and never reach the end of the video.
        if (!(interval_s > 0)) interval_s = DEFAULT_FRAME_INTERVAL_S;

        // A folder per extraction, so no earlier meeting's frames are ever overwritten.
        const fs::path base = options_.frames_dir.value_or(app_paths().TEMP_VIDEO_DIR);
        fs::create_directories(base);
        fs::path folder;
        for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
            const fs::path candidate = base / ("frames_" + random_hex(8));
            // create_directory returns false for a name that already exists, so true means this
            // call made the folder. A taken name leads to another random one, up to 100 tries.
            if (fs::create_directory(candidate)) folder = candidate;
        }
        if (folder.empty()) throw std::runtime_error("no free folder for frames in " + base.string());

        for (int index = 0;; ++index) {
            // Multiplied from the index instead of summed, so rounding errors do not build up. A
            // 25 s video at 10 s intervals gives frames at 0, 10 and 20 s; 30 is past the end.
            const double curr_sec = index * interval_s;
            if (!(curr_sec < duration)) break;
            // A cancel ends the loop quietly with the frames so far; turning it into an exception
            // is left to the caller.
            if (cancel != nullptr && cancel->load()) break;
            const fs::path image = folder / fmt::format("frame_{:.1f}s.jpg", curr_sec);
            // A frame that cannot be written ends the extraction but keeps the earlier ones,
            // whereas an exception discards the whole list.
            if (!reader->write_frame_at(curr_sec, image, FRAME_JPEG_QUALITY)) break;
            contexts.push_back({image.string(), curr_sec});
        }
        KLOG_INFO("extract_visual_frames: Extracted {} frames.", contexts.size());
        return contexts;
    } catch (const std::exception& e) {
        KLOG_ERROR("Error extracting visual frames from {}: {}", video_path.string(), e.what());
        return {};
    }
}

std::string TranscriptionService::_get_best_llm_model(const std::string& provider) {
    // An empty stored name counts as no choice. A usable one returns at once, without building a
    // client or asking the provider.
    if (auto last = config_.get_last_model(provider); last && !last->empty()) return *last;
    try {
        const auto available = options_.make_client(provider)->get_available_models();
        // The order of this list decides, not the order in which the provider lists its models;
        // the provider's first model is taken only when neither name is offered.
        for (const char* preferred : {"gemini-2.0-flash", "gemma-4-31b-it"}) {
            if (std::find(available.begin(), available.end(), preferred) != available.end()) return preferred;
        }
        if (!available.empty()) return available.front();
    } catch (const std::exception& e) {
        // A failed lookup is logged at debug level only, because the default below still gives a
        // model to try.
        KLOG_DEBUG("_get_best_llm_model: Automated model lookup failed for {}: {}", provider, e.what());
    }
    return default_model_for(provider);
}

std::string TranscriptionService::_generate_title_internal(const std::string& text, const std::atomic<bool>* cancel) {
    // No request is made for a short text; the empty result makes transcribe_file_sync build the
    // title from the file name.
    if (utf8_length(strip(text)) < MIN_TEXT_CHARS) return {};
    const std::string head = utf8_prefix(text, TITLE_INPUT_CHARS);
    const std::string provider = config_.get_active_provider();
    const std::string llm_model = _get_best_llm_model(provider);
    KLOG_INFO("_generate_title_internal: Using {}/{} for titling.", provider, llm_model);
    auto client = options_.make_client(provider);
    // Set before the request so that a cancel can interrupt it. The client is created for this
    // call and released on return, so the flag's pointer is not kept in a shared client.
    client->set_cancel_flag(cancel);
    const std::string title = client->generate_title(head, llm_model);
    KLOG_INFO("_generate_title_internal: Result -> {}", title);
    return title;
}

// Unlike titling, this applies no minimum length and no cut, so even a short transcript is sent
// whole.
std::string TranscriptionService::_extract_category_internal(const std::string& text, const std::atomic<bool>* cancel) {
    const std::string provider = config_.get_active_provider();
    const std::string llm_model = _get_best_llm_model(provider);
    KLOG_INFO("_extract_category_internal: Using {}/{} for tagging.", provider, llm_model);
    auto client = options_.make_client(provider);
    client->set_cancel_flag(cancel);
    const std::string category = client->extract_category(text, llm_model);
    KLOG_INFO("_extract_category_internal: Result -> {}", category);
    return category;
}

std::string TranscriptionService::generate_minutes_for_meeting(std::int64_t meeting_id, const std::string& transcript,
                                                               const std::optional<std::string>& provider,
                                                               const std::optional<std::string>& model_name,
                                                               const std::optional<llm::MinutesTemplate>& minutes_template) {
    // Refused before a client is built or the history is read, so a short transcript costs no
    // request.
    if (!llm::long_enough_for_minutes(transcript)) throw std::invalid_argument(TOO_SHORT);
    const std::string chosen_provider = provider.value_or(config_.get_active_provider());
    auto client = options_.make_client(chosen_provider);
    std::string model = model_name.value_or("");
    // A model named by the caller comes first, then the last one used with this provider, then the
    // default. The provider's model list is not consulted here, unlike for titles.
    if (model.empty()) model = config_.get_last_model(chosen_provider).value_or(default_model_for(chosen_provider));
    std::vector<llm::VisualContext> frames;
    // The frames stored with the meeting are passed along with the transcript, so the minutes can
    // draw on what was shown.
    for (const auto& record : history_->get_visual_context(meeting_id)) {
        frames.push_back({record.image_path, record.timestamp, record.description});
    }
    const llm::VisualContexts visual_contexts = frames.empty() ? llm::VisualContexts{} : llm::VisualContexts{frames};
    const std::string minutes = minutes_template
                                    ? llm::fill_template(*client, model, transcript, visual_contexts, *minutes_template)
                                    : client->generate_minutes(transcript, model, visual_contexts);
    // Checked before the update below, so a blank answer to a template cannot overwrite minutes
    // that are already stored.
    if (minutes_template && strip(minutes).empty()) {
        throw std::runtime_error("the model returned an empty answer; the stored minutes are unchanged");
    }
    // The model name is stored beside the minutes. Nothing is written before this point, so an
    // earlier failure leaves the meeting unchanged.
    history_->update_minutes(meeting_id, minutes, model);
    return minutes;
}

}  // namespace kesmira::pipeline

#pragma once
// From a media file to a stored meeting: transcription (speech only, when speech detection is on),
// speakers, video frames, a copy in the project's records folder, an AI title and category, and
// the store. Also the minutes of an already stored meeting.
//
// transcribe_file_sync blocks its (worker) thread and publishes its status, progress and result
// on the application event bus from that thread. The service holds no lock of its own: the
// Whisper engine and the diarizer serialise themselves. Safe to call from several threads.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread_group.h"
#include "core/types.h"
#include "llm/base_llm_client.h"
#include "llm/minutes_template.h"
#include "pipeline/live_transcription_manager.h"

namespace kesmira {
class AppEventBus;
class ConfigManager;
namespace store {
class HistoryManager;
}
namespace speech {
class WhisperTranscriber;
class SpeakerDiarization;
class SpeechDetector;
struct SpeakerTurn;
}  // namespace speech
}  // namespace kesmira

namespace kesmira::capture {
class BaseRecorder;
class VisualRecorder;
}  // namespace kesmira::capture

namespace kesmira::pipeline {

class LiveTranscriptionManager;

inline constexpr const char* DEFAULT_PROJECT_NAME = "その他";
inline constexpr double DEFAULT_FRAME_INTERVAL_S = 10.0;
inline constexpr int FRAME_JPEG_QUALITY = 80;

struct VisualFrame {
    std::string image_path;
    double timestamp_sec = 0.0;
    bool operator==(const VisualFrame&) const = default;
};

struct FileTranscriptionResult {
    std::string transcript;
    std::vector<Segment> segments;
    std::vector<VisualFrame> visual_contexts;
    std::int64_t meeting_id = 0;
    // Why the file could not be copied into the records folder; the meeting is stored without
    // its copy then (it points at the original while that exists).
    std::optional<std::string> copy_error;
};

struct FileTranscriptionOptions {
    std::optional<std::string> language;  // none: detected
    std::string project_name = DEFAULT_PROJECT_NAME;
    std::string category;                 // empty: asked of the language model
    std::function<void(double fraction)> progress_callback;
    bool use_visual = false;
    bool use_diarization = false;
    std::optional<bool> use_vad;          // none: the vad_filter setting
    const std::atomic<bool>* cancel = nullptr;
};

// A recording cut short and kept: its meeting, and whether its MP3 holds no audio (a kill before
// the encoder wrote anything, a full disk).
struct RecoveredRecording {
    std::int64_t id = 0;
    bool audio_missing = false;
    bool operator==(const RecoveredRecording&) const = default;
};

// Recordings cut short by a crash or a kill (see TranscriptionService::recover_interrupted_recordings);
// `running` is a recording of this process to leave alone. Also removes what a kill left in the
// records folder half-written (temporary files no process holds).
std::vector<RecoveredRecording> recover_interrupted_recordings(
    store::HistoryManager& history, std::optional<std::int64_t> running = std::nullopt,
    const std::optional<std::filesystem::path>& records_dir = std::nullopt);

// The line that tells a user of the command line about a recovered recording.
std::string recovered_recording_line(const RecoveredRecording& recovered);

// The most bytes sanitize_filename keeps: a name part fits a file system's 255-byte names with
// room for the prefixes and extensions of exports, a number for a taken name and a temporary
// suffix.
inline constexpr size_t MAX_NAME_PART_BYTES = 150;

// Turns a user's text into a safe file or folder name: at most 100 characters and
// MAX_NAME_PART_BYTES bytes, cut between characters.
std::string sanitize_filename(const std::string& text);

// A project name as it is stored and used as a folder name, the same whoever gives it (a new
// recording, a transcribed file, an edit): sanitised, DEFAULT_PROJECT_NAME when nothing is left.
std::string clean_project_name(const std::string& name);

// Copies of the segments, each with the speaker of the turn it overlaps most (the earliest of equal
// overlaps), else of the turn holding its midpoint, else speaker 0. No turns: unchanged.
std::vector<Segment> merge_segments_with_speakers(const std::vector<Segment>& segments,
                                                  const std::vector<speech::SpeakerTurn>& turns);

class TranscriptionService {
public:
    // Builds a client of a provider from the settings (tests pass their own).
    using ClientMaker = std::function<std::unique_ptr<llm::BaseLLMClient>(const std::string& provider)>;

    struct Options {
        AppEventBus* bus = nullptr;                     // default the process's
        speech::SpeakerDiarization* diarization = nullptr;  // default the process's
        speech::SpeechDetector* speech_detector = nullptr;  // default Silero, when vad_filter is on
        ClientMaker make_client;                        // default from the settings store
        std::optional<std::filesystem::path> records_dir;  // default DEFAULT_RECORDS_DIR
        std::optional<std::filesystem::path> frames_dir;   // default TEMP_VIDEO_DIR
        // Live recordings: the recorder maker (tests pass their own), the screen recorder
        // (default the process's) and the length below which a recording is discarded.
        std::function<std::unique_ptr<capture::BaseRecorder>(const std::string& source,
                                                             const std::filesystem::path& mp3_path)>
            make_recorder;
        capture::VisualRecorder* visual_recorder = nullptr;
        std::optional<bool> visual_capture;  // none: the visual_capture_enabled setting
        double min_recording_s = 30.0;
    };

    using FinalizeCallback = std::function<void(const std::string& full_text, const std::string& category)>;

    // history: default the process's history manager.
    TranscriptionService(ConfigManager& config, speech::WhisperTranscriber& transcriber,
                         store::HistoryManager* history = nullptr);
    TranscriptionService(ConfigManager& config, speech::WhisperTranscriber& transcriber,
                         store::HistoryManager* history, Options options);
    ~TranscriptionService();

    // Throws after announcing the failure ("❌ 文字起こし失敗"); nothing is stored then.
    // speech::TranscriptionCancelled when options.cancel becomes true.
    FileTranscriptionResult transcribe_file_sync(const std::filesystem::path& file_path, const std::string& model_name,
                                                 const FileTranscriptionOptions& options = {});

    // Frames every `interval_s` seconds of the video, as JPEG files in a folder of their own under
    // the frames folder. Never throws: an empty list on failure.
    std::vector<VisualFrame> extract_visual_frames(const std::filesystem::path& video_path,
                                                   double interval_s = DEFAULT_FRAME_INTERVAL_S,
                                                   const std::atomic<bool>* cancel = nullptr);

    // Writes minutes for a stored meeting and stores them with it, in the template when one is
    // given (llm::fill_template). Throws std::invalid_argument for a transcript under 50
    // characters, std::runtime_error when the model's answer is empty, and the client's or the
    // store's failures.
    std::string generate_minutes_for_meeting(std::int64_t meeting_id, const std::string& transcript,
                                             const std::optional<std::string>& provider = std::nullopt,
                                             const std::optional<std::string>& model_name = std::nullopt,
                                             const std::optional<llm::MinutesTemplate>& minutes_template = std::nullopt);

    // The model for titles and categories of a provider: the last chosen one, else a preferred
    // one the provider lists, else the provider's default.
    std::string _get_best_llm_model(const std::string& provider);
    // A raised cancel flag stops a request that is under way.
    std::string _generate_title_internal(const std::string& text, const std::atomic<bool>* cancel = nullptr);
    std::string _extract_category_internal(const std::string& text, const std::atomic<bool>* cancel = nullptr);

    // Starts a live recording: a placeholder meeting (with its MP3 path, and its transcript kept
    // up to date after every chunk, so a crash loses nothing), the model loading in the
    // background, the recorder and the screen capture. Returns the meeting id. Throws when the
    // meeting cannot be created.
    std::int64_t start_live_recording(const std::string& model_name, const std::string& source,
                                      const std::optional<std::string>& language = std::nullopt,
                                      const std::string& project_name = DEFAULT_PROJECT_NAME,
                                      const std::string& category = "",
                                      std::function<void(const std::string&)> on_text_added = {});
    // Returns at once; the finalisation (title and category, or discarding a short or silent
    // recording) runs on its own thread and ends with `finalize_callback` and the finished event.
    void stop_live_recording(FinalizeCallback finalize_callback = {});
    // Waits for every finalisation started so far.
    void wait_for_finalization();
    bool is_live_recording() const;
    std::optional<std::int64_t> current_meeting_id() const;
    // While a stopped recording waits for its last chunks to be transcribed: chunks done, out of
    // those to do. Nothing when no finalisation runs.
    std::optional<std::pair<int, int>> finishing_progress() const;
    // The running recording's recorder, for a level meter (nothing when none runs).
    capture::BaseRecorder* live_recorder();
    // The input level of the running recording (0…1; 0 when none runs). Never blocks for long.
    float live_input_level() const;
    // How the running recording's text keeps up: seconds of audio whose final text is still to
    // come, and whether it waits for a file transcription that holds the engine.
    struct LiveDelay {
        double backlog_s = 0.0;
        bool engine_held_by_file = false;
    };
    LiveDelay live_delay() const;
    // Where the samples of the latest finished recording went.
    std::optional<SampleAccounting> last_live_accounting() const;
    // Wall-clock seconds at which the running recording began to capture (nothing when none runs).
    std::optional<double> live_capture_started() const;
    // What went wrong with the running recording (or, when none runs, the latest one) that the
    // recording itself survived: no model could be had (the audio is kept to be transcribed
    // later), the sound stream stopped and did not come back (what was captured is kept). English.
    struct LiveProblems {
        std::optional<std::string> model;
        std::optional<std::string> model_window_text;  // the model's, in the window's words
        std::optional<std::string> capture;
        bool kept_without_transcript = false;  // stored with its audio for these reasons
    };
    LiveProblems live_problems() const;

    // Recordings cut short by a crash or a kill: kept with their partial transcript and a title
    // marked as interrupted when they hold audio or text, else removed. Recordings still running
    // in another process are left alone. Returns those kept; one whose audio is missing is also
    // announced as a status.
    std::vector<RecoveredRecording> recover_interrupted_recordings();

    ConfigManager& config() { return config_; }
    speech::WhisperTranscriber& transcriber() { return transcriber_; }
    store::HistoryManager& history() { return *history_; }
    AppEventBus& bus() { return *options_.bus; }

private:
    std::filesystem::path copy_into_records(const std::filesystem::path& file, const std::string& project_folder);

    struct LiveRecording;
    void finalize(std::shared_ptr<LiveRecording> recording, FinalizeCallback callback);

    ConfigManager& config_;
    speech::WhisperTranscriber& transcriber_;
    store::HistoryManager* history_;
    Options options_;
    std::unique_ptr<speech::SpeechDetector> own_detector_;

    mutable std::mutex live_mutex_;
    std::shared_ptr<LiveRecording> live_;  // the running recording
    std::shared_ptr<LiveRecording> finishing_;  // the latest recording being finalised
    ThreadGroup background_;  // model loads and finalisations
    std::atomic<int> file_jobs_{0};  // file transcriptions running
    std::optional<SampleAccounting> last_accounting_;  // under live_mutex_
    LiveProblems last_problems_;                       // under live_mutex_
};

}  // namespace kesmira::pipeline

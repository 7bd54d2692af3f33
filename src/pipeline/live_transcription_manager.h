#pragma once
// The transcription of a running recording: one recorder, and a worker ("LiveTranscriptionWorker")
// that takes each chunk, skips those too short, too quiet or without speech, transcribes the
// rest, and puts every segment on the recording's own time line (counted in samples captured).
//
// Seams: consecutive chunks share 3 s of audio. The middle of that shared stretch is the seam: a
// chunk's segments centred before its closing seam are kept at once; those after it are held
// until the next chunk, which hears them again with the context after them, and either replaces
// them (it heard something there) or lets them stand. Kept segments are in time order and never
// overlap by more than SEAM_TOLERANCE_S; a segment that starts inside what is already kept is
// trimmed to start where the kept text ends, or dropped when it lies wholly inside it.
//
// start/stop from one controlling thread; the worker alone writes the transcript while it runs;
// stop waits until every chunk is transcribed and hands out copies. Destroying the manager waits
// for the worker.
#include <atomic>
#include <condition_variable>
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

#include "capture/base_recorder.h"
#include "core/types.h"
#include "speech/whisper_transcriber.h"

namespace kesmira {
class AppEventBus;
}
namespace kesmira::speech {
class WhisperTranscriber;
class SpeechDetector;
}  // namespace kesmira::speech

namespace kesmira::pipeline {

inline constexpr int LIVE_SEGMENT_TIME_S = 10;
inline constexpr int LIVE_OVERLAP_S = 3;
// A repeated segment may end this much after the previous chunk's coverage and still count as
// "within" it (Whisper's times wobble by a few hundredths).
inline constexpr double SEAM_TOLERANCE_S = 0.25;
// A segment that starts inside the kept text is kept (trimmed) only when at least this share of
// it lies after the kept text.
inline constexpr double NEW_PART_TO_KEEP = 1.0 / 3.0;

// The status when the recording's MP3 stops being written (the reason follows); the recording
// and its transcription go on.
inline constexpr const char* MP3_STOPPED_STATUS =
    "⚠️ "
    "録音ファイル(MP3)の保存が止まりました。ディスクの空きを確認してください。文字起こしは続けます";

struct ChunkLevels {
    float peak = 0.0f;
    double rms = 0.0;
};
ChunkLevels chunk_levels(const std::vector<float>& samples);
// Peak below 0.01 or RMS below 0.001.
bool chunk_too_quiet(const ChunkLevels& levels);

struct LiveManagerOptions {
    AppEventBus* bus = nullptr;                         // default the process's
    speech::SpeechDetector* speech_detector = nullptr;  // chunks without speech are skipped
    // Makes the recorder (tests pass their own); default create_recorder(…, 10, 3, source, mp3).
    std::function<std::unique_ptr<capture::BaseRecorder>(const std::string& source,
                                                         const std::filesystem::path& mp3_path)>
        make_recorder;
    // Called after every chunk that added text, with the whole transcript so far (held segments
    // included, so a crash loses nothing transcribed).
    std::function<void(const std::string& transcript, const std::vector<Segment>& segments)> on_progress;
};

// Chunks transcribed since stop was asked, out of those that were still to do then (and since).
struct DrainProgress {
    int done = 0;
    int total = 0;
};

class LiveTranscriptionManager {
public:
    using Options = LiveManagerOptions;

    LiveTranscriptionManager(speech::WhisperTranscriber& transcriber, std::string model_name = "base",
                             bool force_gpu = false, std::function<void(const std::string&)> on_text_added = {},
                             std::string source = "system", std::filesystem::path mp3_path = {},
                             std::optional<std::string> language = std::string("ja"), Options options = {});
    ~LiveTranscriptionManager();

    void start();
    // Stops the recorder (its final chunk queued) and waits until the worker has transcribed every
    // chunk, however long that takes: a slow model must not cost the end of a meeting. Publishes
    // "文字起こしを仕上げています…" when there is still work to wait for. Returns copies of the
    // text and segments.
    std::pair<std::string, std::vector<Segment>> stop();
    // How far the wait in stop has come (zeros before stop).
    DrainProgress drain_progress() const;

    capture::BaseRecorder& recorder() { return *recorder_; }
    int chunks_processed() const { return chunks_processed_; }
    int total_errors() const { return total_errors_; }
    // Why the MP3 copy stopped being written, when it did.
    std::optional<std::string> mp3_failure() const;

    // One chunk's work (the worker's step; public for tests).
    void handle_chunk(const capture::AudioChunk& chunk);

private:
    void worker_loop();
    // Appends segments after what is kept (trimmed or dropped where already covered); returns
    // those kept, for the events. Callers hold result_mutex_.
    std::vector<Segment> commit_locked(const std::vector<Segment>& segments);
    // Lets held segments stand (no later chunk will hear them again). Callers hold result_mutex_.
    std::vector<Segment> release_held_locked();
    // Announces kept segments: events, on_text_added, on_progress.
    void announce(const std::vector<Segment>& kept, bool held_changed = false);

    speech::WhisperTranscriber& transcriber_;
    speech::WhisperTranscriber::CaptureReservation capture_core_;  // while the recorder captures
    std::string model_name_;
    bool force_gpu_;
    std::function<void(const std::string&)> on_text_added_;
    std::optional<std::string> language_;
    Options options_;
    std::unique_ptr<capture::BaseRecorder> recorder_;
    std::atomic<bool> stop_event_{false};
    std::thread worker_;
    std::mutex stop_mutex_;  // one stop at a time: a second waits for the first, then returns the same result
    bool stopped_ = false;   // under stop_mutex_; a start clears it
    std::mutex worker_mutex_;
    std::condition_variable worker_finished_cv_;
    bool worker_finished_ = true;
    std::atomic<bool> busy_{false};       // a chunk is being handled
    std::atomic<int> chunks_handled_{0};  // taken from the queue, whatever came of them
    std::atomic<int> handled_at_stop_{-1};
    mutable std::mutex result_mutex_;
    std::string full_transcript_;
    std::vector<Segment> all_segments_;
    std::vector<Segment> held_;          // after the latest chunk's closing seam, not yet kept
    double held_seam_s_ = 0.0;           // that seam
    double held_chunk_end_s_ = 0.0;      // and the end of that chunk
    std::optional<double> last_seam_s_;  // the closing seam of the latest transcribed chunk
    std::atomic<int> chunks_processed_{0};
    std::atomic<int> total_errors_{0};
    double start_time_ = 0.0;
    std::optional<std::string> mp3_failure_;  // under result_mutex_
};

}  // namespace kesmira::pipeline

#pragma once
// The transcription of a running recording: one recorder, and a worker ("LiveTranscriptionWorker")
// that takes each chunk, skips those too short, too quiet or without speech, transcribes the
// rest, and puts every segment on the recording's own time line (counted in samples captured).
// Consecutive chunks share 3 s of audio for context; a segment that lies within what the previous
// chunk already produced is dropped, so a sentence spoken across a seam stands once.
//
// start/stop from one controlling thread; the worker alone writes the transcript while it runs;
// stop hands out copies. Destroying the manager waits for the worker.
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

#include "capture/base_recorder.h"
#include "core/types.h"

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
    // Called on the worker after every chunk that added text, with the whole transcript so far.
    std::function<void(const std::string& transcript, const std::vector<Segment>& segments)> on_progress;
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
    // Stops the recorder (its final chunk queued), lets the worker drain for at most 3 s, returns
    // copies of the text and segments.
    std::pair<std::string, std::vector<Segment>> stop();

    capture::BaseRecorder& recorder() { return *recorder_; }
    int chunks_processed() const { return chunks_processed_; }
    int total_errors() const { return total_errors_; }

    // One chunk's work (the worker's step; public for tests).
    void handle_chunk(const capture::AudioChunk& chunk);

private:
    void worker_loop();

    speech::WhisperTranscriber& transcriber_;
    std::string model_name_;
    bool force_gpu_;
    std::function<void(const std::string&)> on_text_added_;
    std::optional<std::string> language_;
    Options options_;
    std::unique_ptr<capture::BaseRecorder> recorder_;
    std::atomic<bool> stop_event_{false};
    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> worker_done_;
    mutable std::mutex result_mutex_;
    std::string full_transcript_;
    std::vector<Segment> all_segments_;
    double covered_until_s_ = 0.0;  // end of the latest kept segment
    std::atomic<int> chunks_processed_{0};
    std::atomic<int> total_errors_{0};
    double start_time_ = 0.0;
};

}  // namespace kesmira::pipeline

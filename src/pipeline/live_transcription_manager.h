#pragma once
// The transcription of a running recording. The recorder streams what it captures; one speech
// detector, kept for the whole recording, runs over that stream on its own thread
// ("LiveSpeechCutter") and cuts it into utterances at the speaker's pauses (UtteranceCutter). A
// worker ("LiveTranscriptionWorker") transcribes each utterance once, in order, with the encoder
// window sized to it, and puts its segments on the recording's time line (counted in samples
// captured). Every captured sample belongs to exactly one utterance or one stretch without speech,
// so nothing is heard twice and nothing is skipped.
//
// While an utterance runs on and the worker has nothing else to do, the worker decodes what has
// been heard of it so far and publishes it as provisional text (never stored). Finals always come
// first: a final that arrives cancels a provisional run, provisional work pauses while finals wait,
// and when finals fall far behind they are decoded greedily.
//
// start/stop from one controlling thread; the worker alone writes the transcript while it runs;
// stop waits until every utterance is transcribed and hands out copies. Destroying the manager
// waits for both threads.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
#include "pipeline/utterance_cutter.h"
#include "speech/whisper_transcriber.h"

namespace kesmira {
class AppEventBus;
}
namespace kesmira::speech {
class WhisperTranscriber;
class SpeechDetector;
struct TranscriptionResult;
namespace sherpa {
class VadStream;
}
}  // namespace kesmira::speech

namespace kesmira::pipeline {

// The status when the recording's MP3 stops being written (the reason follows); the recording
// and its transcription go on.
inline constexpr const char* MP3_STOPPED_STATUS =
    "⚠️ "
    "録音ファイル(MP3)の保存が止まりました。ディスクの空きを確認してください。文字起こしは続けます";
// Follows the reason no model could be had: the recording goes on without it.
inline constexpr const char* NO_MODEL_RECORDING_STATUS =
    "録音は続けます。音声は保存されるので、後から文字起こしできます。";
// The sound stream stopped (the sound server went away): said at once, while it is tried again.
inline constexpr const char* STREAM_LOST_STATUS =
    "⚠️ 音声の入力が途切れました (サウンドサーバーが停止した可能性があります)。再接続を試みています…";
// … it came back; the gap is kept in the recording as silence.
inline constexpr const char* STREAM_RESTORED_STATUS =
    "🔴 録音中... (音声の入力が戻りました。途切れていた間は無音として記録しています)";
// … it did not come back in time: the recording ends, and what it holds is kept.
inline constexpr const char* STREAM_GAVE_UP_STATUS =
    "⚠️ サウンドサーバーが戻らないため録音を終了しました。録音できた分は保存します";
// The text a screen shows for a change of the stream (its gap in seconds filled in).
std::string capture_stream_text(const CaptureStreamChange& change);
inline constexpr const char* RECORDING_STATUS = "🔴 録音中...";
inline constexpr const char* QUIET_STATUS = "🔴 録音中... (音声待機中: 入力レベル低)";
// While a file transcription holds the engine, live text waits for it.
inline constexpr const char* ENGINE_HELD_STATUS =
    "⏳ ファイルの文字起こしがエンジンを使用中です。ライブの文字起こしはその後に続きます";

// Provisional text is decoded for an utterance that has run on this long.
inline constexpr double PROVISIONAL_AFTER_S = 3.0;
// … again after this much more of it.
inline constexpr double PROVISIONAL_EVERY_S = 1.0;
// Provisional work waits while this much audio of finals is waiting.
inline constexpr double PROVISIONAL_MAX_BACKLOG_S = 3.0;
// Past this backlog of finals, finals are decoded greedily to catch up.
inline constexpr double GREEDY_BACKLOG_S = 10.0;
// The final text given to the next decode as what was said just before: whole utterances, newest
// first, up to this many characters (Whisper keeps at most half its 448-token context for it).
inline constexpr size_t PROMPT_MAX_CHARS = 200;
// Seconds without speech after which the quiet status is shown (and again after as long).
inline constexpr double QUIET_STATUS_AFTER_S = 5.0;

struct ChunkLevels {
    float peak = 0.0f;
    double rms = 0.0;
};
ChunkLevels chunk_levels(const std::vector<float>& samples);
// Peak below 0.01 or RMS below 0.001.
bool chunk_too_quiet(const ChunkLevels& levels);

// Encoder frames for a clip of this length: the clip and a margin, in whole blocks, never below a
// floor (too small a window makes the decoder repeat itself) nor above the full window.
int audio_ctx_for(double seconds);
// Whisper's decoding loop: the same segment again and again, or a text ending in one short piece
// repeated many times.
bool looks_repetitive(const std::vector<Segment>& segments);

// What the signal says about a clip, for the guard against invented text.
enum class ClipEvidence {
    None,    // near-silent and the detector heard no speech in it: not transcribed
    Weak,    // short, quiet or barely speech: stock phrases Whisper invents are dropped
    Speech,  // clearly speech: every word is kept
};
ClipEvidence clip_evidence(const ChunkLevels& levels, double seconds, double speech_share);
// Removes, from a clip with weak evidence, the segments that are only a phrase Whisper invents on
// silence (「ご視聴ありがとうございました」 and the like).
std::vector<Segment> drop_stock_phrases(std::vector<Segment> segments);

struct LiveManagerOptions {
    AppEventBus* bus = nullptr;                         // default the process's
    speech::SpeechDetector* speech_detector = nullptr;  // none: the level alone decides speech
    // Makes the recorder (tests pass their own); default create_recorder(…, 0, 0, source, mp3): a stream.
    std::function<std::unique_ptr<capture::BaseRecorder>(const std::string& source,
                                                         const std::filesystem::path& mp3_path)>
        make_recorder;
    // Called on the decode thread after every utterance that added text, with that utterance's
    // segments only (so a crash loses nothing transcribed); it must return at once (queue them for
    // a storage thread), as the next utterance waits for it.
    std::function<void(const std::vector<Segment>& segments)> on_final;
    // Whether a file transcription runs now (it then holds the engine when live text waits).
    std::function<bool()> file_transcription_running;
    CutterSettings cutter;
    // The glossary's terms for Whisper's prompt, most useful first, and the correction that
    // writes a final's text as the glossary spells it (none: as heard).
    std::vector<std::string> vocabulary;
    std::function<std::string(const std::string&)> correct_text;
};

// Utterances transcribed since stop was asked, out of those that were still to do then (and since).
struct DrainProgress {
    int done = 0;
    int total = 0;
};

// Where every captured sample went, and what transcribing it took.
struct SampleAccounting {
    std::int64_t captured = 0;
    std::int64_t in_utterances = 0;
    std::int64_t without_speech = 0;
    int utterances = 0;
    double final_decode_s = 0.0;        // wall-clock seconds spent on final texts
    double provisional_decode_s = 0.0;  // and on provisional ones
    double max_backlog_s = 0.0;         // the most audio that ever waited for its final text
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
    // Stops the recorder (its last samples cut) and waits until the worker has transcribed every
    // utterance, however long that takes: a slow model must not cost the end of a meeting.
    // Publishes "文字起こしを仕上げています…" when there is still work to wait for. Returns copies
    // of the text and segments.
    std::pair<std::string, std::vector<Segment>> stop();
    // How far the wait in stop has come (zeros before stop).
    DrainProgress drain_progress() const;

    capture::BaseRecorder& recorder() { return *recorder_; }
    int chunks_processed() const { return chunks_processed_; }
    int total_errors() const { return total_errors_; }
    // Why the MP3 copy stopped being written, when it did.
    std::optional<std::string> mp3_failure() const;
    // Why capture ended on its own (the sound server did not come back), when it did.
    std::optional<std::string> capture_failure() const;
    SampleAccounting accounting() const;
    // Seconds of audio whose final text is still to come (waiting or being decoded).
    double backlog_seconds() const;
    // True while live text waits for a file transcription to give the engine back.
    bool waiting_for_engine() const { return waiting_for_engine_; }

private:
    struct ProvisionalJob {
        std::int64_t utterance_id = 0;
        std::int64_t start_sample = 0;
        std::vector<float> samples;
    };

    void cutter_loop();
    void feed(const capture::AudioChunk& chunk);
    void queue_final(Utterance&& utterance);
    void maybe_queue_provisional();
    void worker_loop();
    void handle_final(Utterance& utterance, bool greedy);
    void handle_provisional(ProvisionalJob& job);
    speech::TranscriptionResult decode(const std::vector<float>& samples, bool greedy, bool text_only,
                                       const std::atomic<bool>* cancel);
    void announce(const LiveText& text, const std::vector<Segment>& kept);

    speech::WhisperTranscriber& transcriber_;
    speech::WhisperTranscriber::CaptureReservation capture_core_;  // while the recorder captures
    std::string model_name_;
    bool force_gpu_;
    std::function<void(const std::string&)> on_text_added_;
    std::optional<std::string> language_;  // the worker's; fixed after the first detection
    std::deque<std::string> recent_finals_;  // the worker's: the newest finals' text, oldest first
    std::string prompt() const;              // the worker's
    Options options_;
    std::unique_ptr<capture::BaseRecorder> recorder_;
    std::unique_ptr<UtteranceCutter> cutter_;
    std::unique_ptr<speech::sherpa::VadStream> vad_;  // the cutter thread's

    std::atomic<bool> stop_event_{false};
    std::thread cutter_thread_;
    std::thread worker_;
    std::mutex stop_mutex_;  // one stop at a time: a second waits for the first, then returns the same result
    bool stopped_ = false;   // under stop_mutex_; a start clears it

    // Work between the two threads, under work_mutex_.
    mutable std::mutex work_mutex_;
    std::condition_variable work_changed_;
    std::deque<Utterance> finals_;
    std::optional<ProvisionalJob> provisional_;
    bool cutting_done_ = true;
    bool worker_done_ = true;
    bool worker_busy_ = false;
    bool final_running_ = false;
    double running_final_s_ = 0.0;
    double queued_final_s_ = 0.0;
    std::int64_t last_provisional_end_ = 0;  // sample the latest provisional job reached
    std::int64_t last_provisional_id_ = 0;
    SampleAccounting accounting_;
    std::int64_t next_sample_ = 0;  // where the stream goes on
    int finals_done_ = 0;
    int finals_done_at_stop_ = -1;
    double quiet_run_s_ = 0.0;
    double since_detected_s_ = 1e9;  // seconds since the detector last heard speech
    std::atomic<bool> provisional_cancel_{false};
    std::atomic<bool> waiting_for_engine_{false};
    std::atomic<bool> no_model_{false};  // a decode found no model to be had: later ones are skipped
    // The quiet status is shown: the first speech after it puts the recording status back.
    std::atomic<bool> quiet_shown_{false};

    mutable std::mutex result_mutex_;
    std::string full_transcript_;
    std::vector<Segment> all_segments_;
    std::atomic<int> chunks_processed_{0};
    std::atomic<int> total_errors_{0};
    double start_time_ = 0.0;
    std::optional<std::string> mp3_failure_;  // under result_mutex_
    std::optional<std::string> capture_failure_;  // under result_mutex_
};

}  // namespace kesmira::pipeline

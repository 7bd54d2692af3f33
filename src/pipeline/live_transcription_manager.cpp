/*
 * Turns a running recording into text on two threads. The cutter thread takes chunks from the
 * recorder's queue, classifies them window by window and cuts them into utterances; the worker
 * thread decodes these, finished ones first, and provisional text of the open one when idle.
 * work_mutex_ guards the queues, counters and done flags between them, result_mutex_ the
 * transcript and failure reasons that callers read. start() resets all of this before the threads
 * run, and stop() ends capture, then cutting, then decoding, so queued speech still becomes text.
 */
#include "pipeline/live_transcription_manager.h"

#include <cstdio>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "capture/recorder_factory.h"
#include "core/event_bus.h"
#include "core/logging.h"
#include "core/text.h"
#include "speech/hub_model_cache.h"
#include "speech/sherpa_onnx.h"
#include "speech/speech_detector.h"
#include "speech/whisper_transcriber.h"

namespace kesmira::pipeline {
namespace {

constexpr int SAMPLE_RATE_HZ = capture::BaseRecorder::sample_rate;
constexpr size_t WINDOW = speech::sherpa::VadStream::WINDOW_SAMPLES;
// Whisper's full encoder window, in frames (30 s at 50 a second).
constexpr int FULL_AUDIO_CTX = 1500;
// 256 frames are 5.12 s at 50 a second, the smallest window a short clip is given.
constexpr int AUDIO_CTX_FLOOR = 256;
constexpr double AUDIO_CTX_MARGIN_S = 1.0;
// A stretch the detector calls non-speech is still taken as speech when it is this loud and the
// detector heard speech within the last few seconds: the detector misses some words (a laugh, a
// shout, speech over music), and text must not be lost to it.
constexpr double MISSED_SPEECH_RMS = 0.05;
constexpr double MISSED_SPEECH_CONTEXT_S = 10.0;

double round2(double value) {
    return std::round(value * 100.0) / 100.0;
}

double seconds_of(std::int64_t samples) {
    return static_cast<double>(samples) / SAMPLE_RATE_HZ;
}

}  // namespace

// Squares are summed in double, as a long clip adds up many tiny values that a float sum would
// round away. The empty case is handled apart to avoid dividing by zero.
ChunkLevels chunk_levels(const std::vector<float>& samples) {
    ChunkLevels levels;
    double sum = 0.0;
    for (float v : samples) {
        levels.peak = std::max(levels.peak, std::fabs(v));
        sum += static_cast<double>(v) * v;
    }
    levels.rms = samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
    return levels;
}

// Either limit is enough: a lone click with a peak of 0.5 still counts as quiet when the RMS stays
// under 0.001.
bool chunk_too_quiet(const ChunkLevels& levels) {
    return levels.peak < 0.01f || levels.rms < 0.001;
}

// Adds the margin, converts to frames and rounds up to a multiple of 64 before clamping. 3 s gives
// 200 frames, so 256; 10 s gives 550, so 576; 29 s gives 1500, which rounds to 1536 and is cut
// back to 1500.
int audio_ctx_for(double seconds) {
    const int frames = static_cast<int>(std::ceil((std::max(0.0, seconds) + AUDIO_CTX_MARGIN_S) * 50.0));
    const int blocks = (frames + 63) / 64 * 64;
    return std::clamp(blocks, AUDIO_CTX_FLOOR, FULL_AUDIO_CTX);
}

// Two signs of a decoder going in circles: three neighbouring segments with the same text, or a
// joined text whose end repeats a short piece. An empty segment restarts the count, so blank
// segments do not pass for a loop.
bool looks_repetitive(const std::vector<Segment>& segments) {
    int same = 1;
    for (size_t i = 1; i < segments.size(); ++i) {
        const auto text = strip(segments[i].text);
        same = !text.empty() && text == strip(segments[i - 1].text) ? same + 1 : 1;
        if (same >= 3) return true;
    }
    std::string joined;
    for (const auto& segment : segments) joined += segment.text;
    // Code points, not bytes, so that a period of 2 means two characters in Japanese as in
    // English.
    const std::u32string text = utf8_to_code_points(strip(joined));
    // The tail made of one short piece again and again (「はいはいはい…」, "the the the …").
    for (size_t period = 1; period <= 16 && period * 4 <= text.size(); ++period) {
        size_t repeats = 1;
        // Each step compares the last piece with the one a further period back; the length test
        // keeps the iterator from running before the start of the text.
        while ((repeats + 1) * period <= text.size() &&
               std::equal(text.end() - static_cast<std::ptrdiff_t>(period), text.end(),
                          text.end() - static_cast<std::ptrdiff_t>((repeats + 1) * period))) {
            ++repeats;
        }
        // Both limits must hold, so ordinary emphasis passes: はい four times is 8 characters and is
        // accepted, six times is 12 and counts as a loop. A single character needs twelve repeats.
        if (repeats >= 4 && repeats * period >= 12) return true;
    }
    return false;
}

// Grades a clip before decoding: None skips the decoder, Weak decodes but filters stock phrases,
// Speech is taken as it comes. Peak 0.015 with RMS 0.004 is None at a speech share of 0.05 and
// Weak at 0.6. A loud clip with a share of 0.4 is Weak at 0.8 s and Speech at 2 s. Loud sound
// without detected speech is still Weak, so it gets decoded.
ClipEvidence clip_evidence(const ChunkLevels& levels, double seconds, double speech_share) {
    const bool quiet = levels.peak < 0.02f || levels.rms < 0.005;
    if (chunk_too_quiet(levels) || (quiet && speech_share < 0.1)) return ClipEvidence::None;
    if (quiet || speech_share < 0.3 || (seconds < 1.0 && speech_share < 0.5)) return ClipEvidence::Weak;
    return ClipEvidence::Speech;
}

// Compares whole segments, so a longer sentence that contains one of these phrases is kept.
std::vector<Segment> drop_stock_phrases(std::vector<Segment> segments) {
    // What Whisper says over silence: the ends of the videos it learnt from.
    static const std::array<const char*, 8> STOCK = {
        "ご視聴ありがとうございました",
        "ご清聴ありがとうございました",
        "チャンネル登録お願いします",
        "チャンネル登録よろしくお願いします",
        "thank you for watching",
        "thanks for watching",
        "please subscribe",
        "subtitles by the amara.org community",
    };
    const auto key = [](std::string_view text) {
        std::u32string kept;
        for (char32_t c : utf8_to_code_points(fold_case(text))) {
            // Spaces and punctuation do not make a phrase another one.
            if (c == U' ' || c == U'\u3000' || c == U'。' || c == U'、' || c == U'！' || c == U'？' || c == U'.' ||
                c == U',' || c == U'!' || c == U'?' || c == U'…' || c == U'・')
                continue;
            kept.push_back(c);
        }
        return kept;
    };
    // The list goes through the same key function as the segments, or its own spaces would prevent
    // a match. Built once, on the first call.
    static const auto keys = [&] {
        std::vector<std::u32string> all;
        for (const char* phrase : STOCK) all.push_back(key(phrase));
        return all;
    }();
    std::erase_if(segments, [&](const Segment& segment) {
        const auto k = key(segment.text);
        // An empty key means the segment held nothing but spaces and punctuation; it is dropped
        // too.
        return k.empty() || std::find(keys.begin(), keys.end(), k) != keys.end();
    });
    return segments;
}

// Creates the recorder and sets its callbacks without starting it. The callbacks capture this, so
// the object has to stay at its address while the recorder lives.
LiveTranscriptionManager::LiveTranscriptionManager(speech::WhisperTranscriber& transcriber, std::string model_name,
                                                   bool force_gpu,
                                                   std::function<void(const std::string&)> on_text_added,
                                                   std::string source, std::filesystem::path mp3_path,
                                                   std::optional<std::string> language, Options options)
    : transcriber_(transcriber),
      model_name_(std::move(model_name)),
      force_gpu_(force_gpu),
      on_text_added_(std::move(on_text_added)),
      language_(std::move(language)),
      options_(std::move(options)) {
    // Set before the callbacks below, which use the bus without a null test.
    if (options_.bus == nullptr) options_.bus = &event_bus();
    recorder_ = options_.make_recorder ? options_.make_recorder(source, mp3_path)
                                       : capture::create_recorder({}, 0, 0, source, mp3_path);
    recorder_->set_on_mp3_failure([this](const std::string& reason) {
        {
            // The lock ends before the status is published, so a listener that asks for
            // mp3_failure() during the call does not deadlock.
            std::lock_guard lock(result_mutex_);
            mp3_failure_ = reason;
        }
        // At once, not at the end: the user may free space or stop.
        const StatusJobScope job(StatusJob::Live);
        options_.bus->publish_status(std::string(MP3_STOPPED_STATUS) + ": " + reason);
    });
    recorder_->set_on_stream_event([this](const capture::StreamEvent& change) {
        // A lost stream may come back, so only giving up is kept as the recording's capture
        // failure; the other changes are just announced.
        if (change.kind == CaptureStreamChange::Kind::GaveUp) {
            std::lock_guard lock(result_mutex_);
            capture_failure_ = change.reason;
        }
        options_.bus->publish_capture_stream(change);
        options_.bus->publish_status(capture_stream_text(change));
    });
}

std::string capture_stream_text(const CaptureStreamChange& change) {
    switch (change.kind) {
        case CaptureStreamChange::Kind::Lost:
            return STREAM_LOST_STATUS;
        case CaptureStreamChange::Kind::Restored: {
            // One decimal: a gap of 2.34 s ends the text with "[2.3 秒]".
            char gap[32];
            std::snprintf(gap, sizeof gap, "%.1f", change.gap_s);
            return std::string(STREAM_RESTORED_STATUS) + " [" + gap + " 秒]";
        }
        case CaptureStreamChange::Kind::GaveUp:
            return STREAM_GAVE_UP_STATUS;
    }
    return {};
}

std::optional<std::string> LiveTranscriptionManager::capture_failure() const {
    std::lock_guard lock(result_mutex_);
    return capture_failure_;
}

std::optional<std::string> LiveTranscriptionManager::mp3_failure() const {
    std::lock_guard lock(result_mutex_);
    return mp3_failure_;
}

// Queued finals are still decoded here, because the worker leaves its loop only when cutting is
// done and the queue is empty; destruction can therefore take as long as the backlog. The cutter
// is joined first, as it sets the flag the worker waits for.
LiveTranscriptionManager::~LiveTranscriptionManager() {
    std::lock_guard stop_lock(stop_mutex_);
    stop_event_ = true;
    provisional_cancel_ = true;
    recorder_->stop();
    if (cutter_thread_.joinable()) cutter_thread_.join();
    if (worker_.joinable()) worker_.join();
}

// Clears the last run's state, opens the device, and only then starts the threads. Throws when the
// device does not open; neither thread exists at that point.
void LiveTranscriptionManager::start() {
    {
        std::lock_guard lock(result_mutex_);
        full_transcript_.clear();
        all_segments_.clear();
    }
    {
        std::lock_guard stop_lock(stop_mutex_);
        stopped_ = false;
    }
    {
        std::lock_guard lock(work_mutex_);
        finals_.clear();
        provisional_.reset();
        accounting_ = {};
        next_sample_ = 0;
        finals_done_ = 0;
        // -1 means no stop is under way; drain_progress() then reports nothing.
        finals_done_at_stop_ = -1;
        queued_final_s_ = running_final_s_ = 0.0;
        last_provisional_id_ = last_provisional_end_ = 0;
        quiet_run_s_ = 0.0;
        recent_finals_.clear();  // the worker is not running yet
        // Far beyond the missed-speech limit, so loud noise at the start is not taken as speech
        // before the detector has heard any.
        since_detected_s_ = 1e9;
        cutting_done_ = false;
        worker_done_ = false;
    }
    stop_event_ = false;
    chunks_processed_ = 0;
    total_errors_ = 0;
    start_time_ = capture::wall_clock_seconds();
    // A new stream for each recording, so nothing the detector remembers carries over. When it
    // cannot be opened, vad_ stays null and feed() goes by the level.
    vad_.reset();
    if (options_.speech_detector != nullptr) {
        try {
            vad_ = options_.speech_detector->open_stream();
        } catch (const std::exception& e) {
            KLOG_WARNING("Live transcription: speech detection unavailable, the input level decides: {}", e.what());
        }
    }
    // Both callbacks run on the cutter thread, from within feed() or the final finish().
    cutter_ = std::make_unique<UtteranceCutter>(
        UtteranceCutter::Callbacks{.on_utterance = [this](Utterance&& utterance) { queue_final(std::move(utterance)); },
                                   .on_non_speech =
                                       [this](std::int64_t begin, std::int64_t end) {
                                           bool announce_quiet = false;
                                           {
                                               std::lock_guard lock(work_mutex_);
                                               accounting_.without_speech += end - begin;
                                               quiet_run_s_ += seconds_of(end - begin);
                                               if (quiet_run_s_ >= QUIET_STATUS_AFTER_S) {
                                                   // Restarting the count makes the quiet status come
                                                   // again after each further stretch of that length;
                                                   // queue_final() restarts it as well.
                                                   quiet_run_s_ = 0.0;
                                                   announce_quiet = true;
                                               }
                                           }
                                           if (announce_quiet) {
                                               quiet_shown_ = true;
                                               options_.bus->publish_status(QUIET_STATUS);
                                           }
                                       }},
        options_.cutter);
    recorder_->start();
    // A device that cannot be opened (no sound server, no output) is an error now, not a silent
    // recording of nothing.
    if (auto failure = recorder_->wait_until_open(std::chrono::seconds(10))) {
        recorder_->stop();
        {
            std::lock_guard lock(work_mutex_);
            // No thread will run to set these flags, and a later stop() would otherwise wait for
            // them without end.
            cutting_done_ = worker_done_ = true;
        }
        throw std::runtime_error(*failure);
    }
    // Taken only once the device is open, so a failed start holds no core; stop() gives it back.
    capture_core_ = transcriber_.reserve_core_for_capture();
    cutter_thread_ = std::thread([this] {
        const StatusJobScope job(StatusJob::Live);
        cutter_loop();
    });
    pthread_setname_np(cutter_thread_.native_handle(), "LiveSpeechCutter");
    worker_ = std::thread([this] {
        const StatusJobScope job(StatusJob::Live);
        worker_loop();
    });
    pthread_setname_np(worker_.native_handle(), "LiveTranscripti");
    KLOG_INFO("Live transcription manager started.");
}

// Holds stop_mutex_ throughout, so a second caller waits for the first and then gets the same
// result. Capture ends before stop_event_ is set, since the cutter takes an empty queue after that
// event as a sign that the end is near.
std::pair<std::string, std::vector<Segment>> LiveTranscriptionManager::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    if (stopped_) {
        std::lock_guard lock(result_mutex_);
        return {full_transcript_, all_segments_};
    }
    recorder_->stop();
    capture_core_.reset();
    // Aborts a provisional decode in progress, which would only delay the finals.
    provisional_cancel_ = true;
    {
        std::unique_lock lock(work_mutex_);
        // The baseline for drain_progress(), which counts only the finals completed from here on.
        finals_done_at_stop_ = finals_done_;
        stop_event_ = true;
        provisional_.reset();
        if (!worker_done_ && (final_running_ || !finals_.empty())) {
            KLOG_INFO("Live transcription: waiting for {} utterance(s) to be transcribed",
                      finals_.size() + (final_running_ ? 1 : 0));
            // Released while publishing, so a listener can call drain_progress() or
            // backlog_seconds(). The wait below tests its condition afresh, so a worker that
            // finishes in between is not missed.
            lock.unlock();
            const StatusJobScope job(StatusJob::Live);
            options_.bus->publish_status("文字起こしを仕上げています…");
            lock.lock();
        }
        work_changed_.notify_all();
        // No time limit: the keep-or-discard decision depends on every utterance's text.
        work_changed_.wait(lock, [this] { return worker_done_ && cutting_done_; });
    }
    if (cutter_thread_.joinable()) cutter_thread_.join();
    if (worker_.joinable()) worker_.join();
    stopped_ = true;
    // Read after both joins, when the counters no longer move.
    const auto counted = accounting();
    KLOG_INFO(
        "Live transcription stopped. Summary: {} utterances processed, {} errors, {:.1f}s; samples captured {} = {} in "
        "{} utterances + {} without speech",
        chunks_processed_.load(), total_errors_.load(), capture::wall_clock_seconds() - start_time_, counted.captured,
        counted.in_utterances, counted.utterances, counted.without_speech);
    std::lock_guard lock(result_mutex_);
    return {full_transcript_, all_segments_};
}

// With 12 finals done at the stop, 14 now, 3 queued and 1 running, this gives 2 of 6. The total
// can still grow while the cutter turns the last samples into utterances.
DrainProgress LiveTranscriptionManager::drain_progress() const {
    std::lock_guard lock(work_mutex_);
    if (finals_done_at_stop_ < 0) return {};
    const int done = finals_done_ - finals_done_at_stop_;
    const int left = static_cast<int>(finals_.size()) + (final_running_ ? 1 : 0);
    return {done, done + left};
}

SampleAccounting LiveTranscriptionManager::accounting() const {
    std::lock_guard lock(work_mutex_);
    return accounting_;
}

// Seconds of audio, not of expected work. A running utterance counts in full until it is done.
double LiveTranscriptionManager::backlog_seconds() const {
    std::lock_guard lock(work_mutex_);
    return queued_final_s_ + running_final_s_;
}

void LiveTranscriptionManager::cutter_loop() {
    auto& queue = recorder_->chunk_queue;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    for (;;) {
        // The timeout lets the loop notice a stop even when no more chunks arrive.
        auto chunk = queue.pop_for(std::chrono::milliseconds(100));
        if (!chunk) {
            if (stop_event_ && queue.empty()) {
                // The last samples are queued when the capture thread ends; a capture thread that
                // hangs in its device is not waited for without end.
                if (!stopped_at) stopped_at = std::chrono::steady_clock::now();
                if (recorder_->capture_finished() ||
                    std::chrono::steady_clock::now() - *stopped_at > std::chrono::seconds(10)) {
                    break;
                }
            }
            continue;
        }
        // An error costs this chunk, not the thread: it is counted and the next chunk is fed as
        // usual.
        try {
            feed(*chunk);
            maybe_queue_provisional();
        } catch (const std::exception& e) {
            ++total_errors_;
            KLOG_ERROR("Error in speech cutting: {}", e.what());
        }
    }
    try {
        // Comes before cutting_done_, because finish() may still hand over an utterance and the
        // worker exits once the flag is set and its queue is empty.
        cutter_->finish();
    } catch (const std::exception& e) {
        ++total_errors_;
        KLOG_ERROR("Error in speech cutting: {}", e.what());
    }
    {
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(work_mutex_);
        cutting_done_ = true;
    }
    work_changed_.notify_all();
    KLOG_INFO("Live speech cutting finished.");
}

// Puts the chunk on the continuous sample count, then classifies it window by window for the
// cutter. With 1000 samples heard, a chunk of 300 starting at 900 loses its first 100; one
// starting at 1500 gets 500 zeros in front.
void LiveTranscriptionManager::feed(const capture::AudioChunk& chunk) {
    const auto count = static_cast<std::int64_t>(chunk.samples.size());
    std::int64_t skip = 0;
    std::int64_t next = 0;
    {
        // Only the cutter thread advances next_sample_ during a recording, so the value still
        // holds when it is updated under a second lock below.
        std::lock_guard lock(work_mutex_);
        next = next_sample_;
    }
    if (chunk.start_sample < next) skip = std::min(count, next - chunk.start_sample);  // already heard
    std::vector<float> samples;
    if (chunk.start_sample > next) {
        // Samples the recorder never delivered: silence in their place keeps the time line true.
        KLOG_WARNING("Live transcription: {} samples missing from the stream", chunk.start_sample - next);
        samples.assign(static_cast<size_t>(chunk.start_sample - next), 0.0f);
    }
    samples.insert(samples.end(), chunk.samples.begin() + skip, chunk.samples.end());
    // The whole chunk had been heard before.
    if (samples.empty()) return;
    {
        std::lock_guard lock(work_mutex_);
        // Filled-in silence counts as captured, since it passes through the cutter like real
        // samples.
        accounting_.captured += static_cast<std::int64_t>(samples.size());
        next_sample_ = next + static_cast<std::int64_t>(samples.size());
    }
    for (size_t offset = 0; offset < samples.size(); offset += WINDOW) {
        // The last window of a chunk may be shorter than the rest.
        const size_t n = std::min(WINDOW, samples.size() - offset);
        const float* window = samples.data() + offset;
        double sum = 0.0;
        float peak = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            sum += static_cast<double>(window[i]) * window[i];
            peak = std::max(peak, std::fabs(window[i]));
        }
        const ChunkLevels levels{peak, std::sqrt(sum / static_cast<double>(n))};
        bool speech = false;
        bool detected = false;
        if (vad_) {
            // The detector gets full windows only. A short one counts as not detected but still
            // reaches the cutter, so no samples are lost.
            detected = n == WINDOW && vad_->accept(window, n);
            since_detected_s_ = detected ? 0.0 : since_detected_s_ + seconds_of(static_cast<std::int64_t>(n));
            // An RMS of 0.08 four seconds after the last detection is speech; twelve seconds after
            // it is not. The detector's own verdict goes to the cutter separately.
            speech = detected || (levels.rms >= MISSED_SPEECH_RMS && since_detected_s_ <= MISSED_SPEECH_CONTEXT_S);
        } else {
            speech = !chunk_too_quiet(levels);
            detected = speech;
        }
        cutter_->push_window(window, n, speech, detected);
        // The exchange clears the flag, so the recording status returns once per quiet spell and
        // not with every window of speech.
        if (speech && quiet_shown_.exchange(false)) options_.bus->publish_status(RECORDING_STATUS);
    }
}

// Runs on the cutter thread. The utterance is measured before the move, and its seconds stay in
// the backlog until the worker has finished it.
void LiveTranscriptionManager::queue_final(Utterance&& utterance) {
    KLOG_DEBUG("Utterance {}: {:.2f}s to {:.2f}s{}", utterance.id, seconds_of(utterance.start_sample),
               seconds_of(utterance.end_sample), utterance.cut_at_limit ? " (cut at the length limit)" : "");
    {
        std::lock_guard lock(work_mutex_);
        accounting_.in_utterances += utterance.end_sample - utterance.start_sample;
        ++accounting_.utterances;
        quiet_run_s_ = 0.0;
        queued_final_s_ += utterance.seconds();
        accounting_.max_backlog_s = std::max(accounting_.max_backlog_s, queued_final_s_ + running_final_s_);
        finals_.push_back(std::move(utterance));
        // A final outranks any provisional text.
        provisional_.reset();
        // Stops a provisional decode that is already running; the reset above removes one still
        // waiting.
        provisional_cancel_ = true;
    }
    work_changed_.notify_all();
}

// Offers the open utterance for an early decode when the worker is idle and nothing is queued, so
// provisional text does not hold up finals.
void LiveTranscriptionManager::maybe_queue_provisional() {
    if (stop_event_) return;
    const double open_s = cutter_->open_seconds();
    if (open_s < PROVISIONAL_AFTER_S) return;
    {
        std::lock_guard lock(work_mutex_);
        // Only this thread queues jobs, so a worker found idle here has no final to start on
        // before the second lock below.
        if (worker_busy_ || !finals_.empty() || queued_final_s_ + running_final_s_ > PROVISIONAL_MAX_BACKLOG_S) return;
    }
    auto open = cutter_->open_utterance();
    if (!open) return;
    const std::int64_t end = open->start_sample + static_cast<std::int64_t>(open->samples.size());
    {
        std::lock_guard lock(work_mutex_);
        // Measured in audio, not clock time. A new utterance has another id and need not wait out
        // the interval.
        if (open->id == last_provisional_id_ && seconds_of(end - last_provisional_end_) < PROVISIONAL_EVERY_S) return;
        last_provisional_id_ = open->id;
        last_provisional_end_ = end;
        // The last final left this set; without clearing it the new job would be dropped at once.
        provisional_cancel_ = false;
        provisional_ = ProvisionalJob{open->id, open->start_sample, std::move(open->samples)};
    }
    work_changed_.notify_all();
}

// Takes finals before provisional jobs and ends when cutting is done and neither is left. Decoding
// runs without the lock, so the cutter can go on queueing.
void LiveTranscriptionManager::worker_loop() {
    for (;;) {
        std::optional<Utterance> final_job;
        std::optional<ProvisionalJob> provisional_job;
        bool greedy = false;
        {
            std::unique_lock lock(work_mutex_);
            work_changed_.wait(lock, [this] { return !finals_.empty() || provisional_ || cutting_done_; });
            if (!finals_.empty()) {
                final_job = std::move(finals_.front());
                finals_.pop_front();
                running_final_s_ = final_job->seconds();
                // The seconds move from queued to running in one locked step, so backlog_seconds()
                // does not dip in between. The max removes a tiny negative rest left by
                // floating-point subtraction.
                queued_final_s_ = std::max(0.0, queued_final_s_ - running_final_s_);
                final_running_ = true;
                // Far behind: one candidate instead of the beam, to catch up.
                greedy = queued_final_s_ + running_final_s_ > GREEDY_BACKLOG_S;
            } else if (provisional_) {
                provisional_job = std::move(provisional_);
                provisional_.reset();
            } else {
                break;  // cutting done and nothing left
            }
            worker_busy_ = true;
        }
        const auto began = std::chrono::steady_clock::now();
        try {
            if (final_job) {
                handle_final(*final_job, greedy);
            } else {
                handle_provisional(*provisional_job);
            }
        } catch (const speech::ModelDownloadError& e) {
            // Said once: each later utterance would only try (and wait for) the download again.
            // The recording goes on; its audio is kept for a later transcription.
            ++total_errors_;
            // The exchange lets only the first failure log; decode() then refuses later jobs
            // without asking for the model.
            if (!no_model_.exchange(true)) {
                KLOG_ERROR("Live text stops: no model can be had ({}); the audio is still recorded", e.what());
            }
        } catch (const std::exception& e) {
            ++total_errors_;
            KLOG_ERROR("Error processing live utterance: {}", e.what());
        }
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        {
            std::lock_guard lock(work_mutex_);
            (final_job ? accounting_.final_decode_s : accounting_.provisional_decode_s) += spent;
            worker_busy_ = false;
            if (final_job) {
                final_running_ = false;
                running_final_s_ = 0.0;
                // Outside the try block, so a failed utterance counts as done too and the drain
                // progress reaches its total.
                ++finals_done_;
            }
        }
        work_changed_.notify_all();
    }
    {
        std::lock_guard lock(work_mutex_);
        worker_done_ = true;
    }
    work_changed_.notify_all();
    KLOG_INFO("Live transcription worker loop finished.");
}

// Walks back from the newest final while the limit holds, then joins the chosen ones oldest first.
// With lengths 40, 50 and 30 and a limit of 100, the last two are used. A newest final longer than
// the limit gives an empty prompt.
std::string LiveTranscriptionManager::prompt() const {
    // Whole utterances only: a cut one would start the context mid-word.
    std::vector<const std::string*> taken;
    size_t chars = 0;
    for (auto it = recent_finals_.rbegin(); it != recent_finals_.rend(); ++it) {
        chars += utf8_length(*it);
        if (chars > PROMPT_MAX_CHARS) break;
        // Pointers suffice: only the worker changes recent_finals_ after the start, and it is the
        // thread running this.
        taken.push_back(&*it);
    }
    std::string text;
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) append_spoken_text(text, **it);
    return text;
}

// Shared by both kinds of job: finals pass no cancel flag and run to the end, provisional jobs can
// be interrupted. Throws when no model can be had.
speech::TranscriptionResult LiveTranscriptionManager::decode(const std::vector<float>& samples, bool greedy,
                                                             bool text_only, const std::atomic<bool>* cancel) {
    if (no_model_) throw speech::ModelDownloadError("no model can be had (see the first failure)");
    speech::UtteranceDecode request;
    request.audio_ctx = audio_ctx_for(seconds_of(static_cast<std::int64_t>(samples.size())));
    request.greedy = greedy;
    request.no_timestamps = text_only;
    request.prompt = prompt();
    request.vocabulary = options_.vocabulary;
    // Tells the user why text is late when a file transcription holds the engine; the recording
    // status comes back after the decode.
    request.on_engine_busy = [this] {
        if (options_.file_transcription_running && options_.file_transcription_running()) {
            waiting_for_engine_ = true;
            options_.bus->publish_status(ENGINE_HELD_STATUS);
        }
    };
    auto result = transcriber_.transcribe_utterance(samples, model_name_, force_gpu_, language_, request, cancel);
    if (waiting_for_engine_.exchange(false)) options_.bus->publish_status(RECORDING_STATUS);
    // Provisional text skips this check, as a second decode would cost more than its short life is
    // worth.
    if (!text_only && looks_repetitive(result.segments)) {
        // Too small a window can send the decoder round in circles; the full one does not.
        KLOG_INFO("Live utterance decoded in a loop with {} frames; decoding it again with the full window",
                  request.audio_ctx);
        request.audio_ctx = 0;
        // The second result is taken as it is, without another check, so one utterance costs at
        // most two decodes.
        result = transcriber_.transcribe_utterance(samples, model_name_, force_gpu_, language_, request, cancel);
    }
    return result;
}

// Decodes one finished utterance, moves its segments to recording time, filters them by the clip's
// evidence, adds them to the transcript and announces them. Runs on the worker thread, the only
// user of language_ and recent_finals_ during a recording.
void LiveTranscriptionManager::handle_final(Utterance& utterance, bool greedy) {
    const auto levels = chunk_levels(utterance.samples);
    const double length_s = utterance.seconds();
    const double offset = seconds_of(utterance.start_sample);
    const double span_end = seconds_of(utterance.end_sample);
    const auto evidence = clip_evidence(levels, length_s, utterance.speech_share());
    LiveText live{utterance.id, false, round2(offset), round2(span_end), {}, {}, backlog_seconds()};
    if (evidence == ClipEvidence::None) {
        KLOG_DEBUG("Utterance {} is too quiet (Peak: {:.4f}, RMS: {:.4f}, speech {:.0f}%), not transcribed",
                   utterance.id, levels.peak, levels.rms, utterance.speech_share() * 100.0);
        // The empty text is still published under the utterance's id, so a listener learns that
        // its provisional text has a final outcome.
        announce(live, {});
        ++chunks_processed_;
        return;
    }
    KLOG_INFO("Transcribing live utterance {} ({:.2f}s, peak={:.4f}{})...", utterance.id, length_s, levels.peak,
              greedy ? ", greedy: behind" : "");
    const auto began = std::chrono::steady_clock::now();
    const auto result = decode(utterance.samples, greedy, false, nullptr);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Waits for a decode that gave text, so a language guessed from silence is not fixed for the
    // whole recording. One chosen by the caller is not replaced.
    if (!language_ && !strip(result.text).empty() && !result.language.empty()) {
        language_ = result.language;  // detected once, then kept for the recording
        KLOG_INFO("Live transcription: language {} detected; used for the rest of the recording", *language_);
    }
    std::vector<Segment> heard;
    for (auto segment : result.segments) {
        if (strip(segment.text).empty()) continue;
        if (options_.correct_text) segment.text = options_.correct_text(segment.text);
        // Decoder times start at the clip. With the utterance at 12.5 to 15.0 s, a segment from
        // 0.4 to 3.1 becomes 12.9 to 15.0, the end cut back to the utterance. Clamping the start
        // first keeps the range for the end valid.
        segment.start = std::clamp(round2(segment.start + offset), round2(offset), round2(span_end));
        segment.end = std::clamp(round2(segment.end + offset), segment.start, round2(span_end));
        heard.push_back(std::move(segment));
    }
    // Only with weak evidence: in a clip with clear speech, someone may really have said thanks
    // for watching.
    if (evidence == ClipEvidence::Weak) {
        const size_t before = heard.size();
        heard = drop_stock_phrases(std::move(heard));
        if (heard.size() != before) {
            KLOG_INFO("Utterance {} lost {} stock phrase(s): the clip holds little speech", utterance.id,
                      before - heard.size());
        }
    }
    std::vector<Segment> kept;
    {
        std::lock_guard lock(result_mutex_);
        for (auto& segment : heard) {
            // In order and never overlapping what is kept.
            if (!all_segments_.empty()) {
                // If the last kept segment ends at 20.0, a new one from 19.8 to 19.9 becomes 20.0
                // to 20.0: its text stays, with no length.
                segment.start = std::max(segment.start, all_segments_.back().end);
                segment.end = std::max(segment.end, segment.start);
            }
            all_segments_.push_back(segment);
            kept.push_back(segment);
            live.text += segment.text;
        }
        // The space separates utterances; segments within one are joined as the decoder gave them.
        if (!live.text.empty()) full_transcript_ += live.text + " ";
    }
    if (!live.text.empty()) {
        recent_finals_.push_back(live.text);
        size_t kept_chars = 0;
        for (auto it = recent_finals_.rbegin(); it != recent_finals_.rend(); ++it) kept_chars += utf8_length(*it);
        // Drops the oldest finals that prompt() could no longer use, but keeps the newest even
        // when it alone is over the limit.
        while (recent_finals_.size() > 1 && kept_chars > PROMPT_MAX_CHARS) {
            kept_chars -= utf8_length(recent_finals_.front());
            recent_finals_.pop_front();
        }
    }
    live.segments = kept;
    if (!kept.empty()) {
        KLOG_INFO("Transcribed utterance {} in {:.2f}s: {}...", utterance.id, elapsed, utf8_prefix(live.text, 50));
    } else {
        KLOG_INFO("Transcription result: [EMPTY/SILENCE] (took {:.2f}s)", elapsed);
    }
    // Called without result_mutex_, so the callbacks may read the failure reasons or take their
    // time without blocking those readers.
    announce(live, kept);
    ++chunks_processed_;
}

// Decodes greedily and without timestamps, for speed, and only publishes the text: neither the
// transcript nor the prompt context changes, as the final will bring the same speech again.
void LiveTranscriptionManager::handle_provisional(ProvisionalJob& job) {
    if (stop_event_ || provisional_cancel_) return;
    speech::TranscriptionResult result;
    try {
        // Cancellation is caught here, or worker_loop() would count it as an error.
        result = decode(job.samples, true, true, &provisional_cancel_);
    } catch (const speech::TranscriptionCancelled&) {
        KLOG_DEBUG("Provisional text of utterance {} cancelled: a final came first", job.utterance_id);
        return;
    }
    // A final may have been queued just after the decode ended; its text is on the way, so this
    // one is dropped.
    if (provisional_cancel_) return;
    std::string text;
    for (const auto& segment : result.segments) text += segment.text;
    // With nothing heard, no event is sent, so listeners are not handed an empty text for the open
    // utterance.
    if (strip(text).empty()) return;
    const double start = seconds_of(job.start_sample);
    const double end = seconds_of(job.start_sample + static_cast<std::int64_t>(job.samples.size()));
    options_.bus->publish_live_text(
        {job.utterance_id, true, round2(start), round2(end), {}, std::string(strip(text)), backlog_seconds()});
}

// Publishes the segments, then the live text, then calls the two callbacks, which are skipped when
// nothing was kept. All run on the worker thread, so a slow callback delays the next utterance. If
// one throws, worker_loop() logs it; the text is already in the transcript.
void LiveTranscriptionManager::announce(const LiveText& text, const std::vector<Segment>& kept) {
    for (const auto& segment : kept) options_.bus->publish_segment(segment);
    options_.bus->publish_live_text(text);
    if (kept.empty()) return;
    if (on_text_added_) on_text_added_(text.text);
    if (options_.on_final) options_.on_final(kept);
}

}  // namespace kesmira::pipeline

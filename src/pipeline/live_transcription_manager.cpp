#include "pipeline/live_transcription_manager.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "capture/recorder_factory.h"
#include "core/event_bus.h"
#include "core/logging.h"
#include "core/text.h"
#include "speech/speech_detector.h"
#include "speech/whisper_transcriber.h"

namespace kesmira::pipeline {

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

bool chunk_too_quiet(const ChunkLevels& levels) { return levels.peak < 0.01f || levels.rms < 0.001; }

LiveTranscriptionManager::LiveTranscriptionManager(speech::WhisperTranscriber& transcriber, std::string model_name,
                                                   bool force_gpu, std::function<void(const std::string&)> on_text_added,
                                                   std::string source, std::filesystem::path mp3_path,
                                                   std::optional<std::string> language, Options options)
    : transcriber_(transcriber),
      model_name_(std::move(model_name)),
      force_gpu_(force_gpu),
      on_text_added_(std::move(on_text_added)),
      language_(std::move(language)),
      options_(std::move(options)) {
    if (options_.bus == nullptr) options_.bus = &event_bus();
    recorder_ = options_.make_recorder
                    ? options_.make_recorder(source, mp3_path)
                    : capture::create_recorder({}, LIVE_SEGMENT_TIME_S, LIVE_OVERLAP_S, source, mp3_path);
    recorder_->set_on_mp3_failure([this](const std::string& reason) {
        {
            std::lock_guard lock(result_mutex_);
            mp3_failure_ = reason;
        }
        // At once, not at the end: the user may free space or stop.
        options_.bus->publish_status(std::string(MP3_STOPPED_STATUS) + ": " + reason);
    });
}

std::optional<std::string> LiveTranscriptionManager::mp3_failure() const {
    std::lock_guard lock(result_mutex_);
    return mp3_failure_;
}

LiveTranscriptionManager::~LiveTranscriptionManager() {
    std::lock_guard stop_lock(stop_mutex_);
    stop_event_ = true;
    recorder_->stop();
    if (worker_.joinable()) worker_.join();
}

void LiveTranscriptionManager::start() {
    {
        std::lock_guard lock(result_mutex_);
        full_transcript_.clear();
        all_segments_.clear();
        held_.clear();
        last_seam_s_.reset();
    }
    {
        std::lock_guard stop_lock(stop_mutex_);
        stopped_ = false;
    }
    stop_event_ = false;
    chunks_processed_ = 0;
    total_errors_ = 0;
    chunks_handled_ = 0;
    handled_at_stop_ = -1;
    start_time_ = capture::wall_clock_seconds();
    recorder_->start();
    // A device that cannot be opened (no sound server, no output) is an error now, not a silent
    // recording of nothing.
    if (auto failure = recorder_->wait_until_open(std::chrono::seconds(10))) {
        recorder_->stop();
        throw std::runtime_error(*failure);
    }
    capture_core_ = transcriber_.reserve_core_for_capture();
    {
        std::lock_guard lock(worker_mutex_);
        worker_finished_ = false;
    }
    worker_ = std::thread([this] {
        worker_loop();
        {
            std::lock_guard lock(worker_mutex_);
            worker_finished_ = true;
        }
        worker_finished_cv_.notify_all();
    });
    pthread_setname_np(worker_.native_handle(), "LiveTranscripti");
    KLOG_INFO("Live transcription manager started.");
}

std::pair<std::string, std::vector<Segment>> LiveTranscriptionManager::stop() {
    std::lock_guard stop_lock(stop_mutex_);
    if (stopped_) {
        std::lock_guard lock(result_mutex_);
        return {full_transcript_, all_segments_};
    }
    recorder_->stop();
    capture_core_.reset();
    handled_at_stop_ = chunks_handled_.load();
    stop_event_ = true;
    {
        std::unique_lock lock(worker_mutex_);
        if (!worker_finished_ && (busy_ || !recorder_->chunk_queue.empty())) {
            KLOG_INFO("Live transcription: waiting for {} queued chunk(s) to be transcribed",
                      recorder_->chunk_queue.size() + (busy_ ? 1 : 0));
            lock.unlock();
            options_.bus->publish_status("文字起こしを仕上げています…");
            lock.lock();
        }
        // No time limit: the keep-or-discard decision depends on every chunk's text.
        worker_finished_cv_.wait(lock, [this] { return worker_finished_; });
    }
    if (worker_.joinable()) worker_.join();
    std::vector<Segment> released;
    {
        std::lock_guard lock(result_mutex_);
        released = release_held_locked();
    }
    announce(released);
    stopped_ = true;
    KLOG_INFO("Live transcription stopped. Summary: {} chunks processed, {} errors, {:.1f}s", chunks_processed_.load(),
              total_errors_.load(), capture::wall_clock_seconds() - start_time_);
    std::lock_guard lock(result_mutex_);
    return {full_transcript_, all_segments_};
}

DrainProgress LiveTranscriptionManager::drain_progress() const {
    const int at_stop = handled_at_stop_.load();
    if (at_stop < 0) return {};
    const int done = chunks_handled_.load() - at_stop;
    const int left = static_cast<int>(recorder_->chunk_queue.size()) + (busy_ ? 1 : 0);
    return {done, done + left};
}

void LiveTranscriptionManager::worker_loop() {
    auto& queue = recorder_->chunk_queue;
    std::optional<std::chrono::steady_clock::time_point> stopped_at;
    for (;;) {
        try {
            auto chunk = queue.pop_for(std::chrono::seconds(1));
            if (!chunk) {
                if (stop_event_ && queue.empty()) {
                    // The final chunk is queued when the capture thread ends; a capture thread that
                    // hangs in its device is not waited for without end.
                    if (!stopped_at) stopped_at = std::chrono::steady_clock::now();
                    if (recorder_->capture_finished() ||
                        std::chrono::steady_clock::now() - *stopped_at > std::chrono::seconds(10)) {
                        break;
                    }
                }
                continue;
            }
            busy_ = true;
            handle_chunk(*chunk);
            busy_ = false;
            ++chunks_handled_;
        } catch (const std::exception& e) {
            busy_ = false;
            ++total_errors_;
            KLOG_ERROR("Error in transcription loop: {}", e.what());
            if (stop_event_ && queue.empty() && recorder_->capture_finished()) break;
        }
    }
    KLOG_INFO("Live transcription worker loop finished.");
}

std::vector<Segment> LiveTranscriptionManager::commit_locked(const std::vector<Segment>& segments) {
    std::vector<Segment> kept;
    std::string added;
    for (auto segment : segments) {
        if (!all_segments_.empty()) {
            const double covered = all_segments_.back().end;
            if (segment.end <= covered + SEAM_TOLERANCE_S) continue;  // already heard
            if (segment.start < covered) {
                // Mostly heard already: its words are those kept. Else its new part counts more
                // than a few repeated words, and it starts where the kept text ends.
                if (segment.end - covered < (segment.end - segment.start) * NEW_PART_TO_KEEP) continue;
                segment.start = covered;
            }
        }
        all_segments_.push_back(segment);
        kept.push_back(segment);
        added += segment.text;
    }
    if (!added.empty()) full_transcript_ += added + " ";
    return kept;
}

std::vector<Segment> LiveTranscriptionManager::release_held_locked() {
    auto held = std::move(held_);
    held_.clear();
    return commit_locked(held);
}

void LiveTranscriptionManager::announce(const std::vector<Segment>& kept, bool held_changed) {
    if (kept.empty() && !held_changed) return;
    std::string added;
    for (const auto& segment : kept) {
        options_.bus->publish_segment(segment);
        added += segment.text;
    }
    if (on_text_added_ && !added.empty()) on_text_added_(added);
    if (options_.on_progress) {
        std::string transcript;
        std::vector<Segment> segments;
        {
            std::lock_guard lock(result_mutex_);
            transcript = full_transcript_;
            segments = all_segments_;
            std::string held_text;
            for (const auto& segment : held_) {
                segments.push_back(segment);
                held_text += segment.text;
            }
            if (!held_text.empty()) transcript += held_text + " ";
        }
        options_.on_progress(transcript, segments);
    }
}

void LiveTranscriptionManager::handle_chunk(const capture::AudioChunk& chunk) {
    try {
        const double duration = static_cast<double>(chunk.samples.size()) / capture::BaseRecorder::sample_rate;
        if (duration < 0.1) {
            KLOG_WARNING("_handle_audio_data: Chunk too short ({:.3f}s), skipping.", duration);
            return;
        }
        const auto levels = chunk_levels(chunk.samples);
        KLOG_DEBUG("Chunk levels: peak={:.4f}, rms={:.4f}", levels.peak, levels.rms);
        bool quiet = chunk_too_quiet(levels);
        if (quiet) {
            KLOG_DEBUG("Chunk is too quiet (Peak: {:.4f}, RMS: {:.4f}), skipping transcription.", levels.peak, levels.rms);
        } else if (options_.speech_detector != nullptr) {
            // Loud enough but no speech in it (music, typing, noise): Whisper would invent text.
            try {
                if (options_.speech_detector->detect(chunk.samples).empty()) {
                    KLOG_DEBUG("Chunk holds no speech, skipping transcription.");
                    quiet = true;
                }
            } catch (const speech::TranscriptionCancelled&) {
                throw;
            } catch (const std::exception& e) {
                KLOG_DEBUG("Speech detection unavailable for the chunk: {}", e.what());
            }
        }
        if (quiet) {
            options_.bus->publish_status("🔴 録音中... (音声待機中: 入力レベル低)");
            // Nothing will be heard again after this chunk's start: what was held stands.
            std::vector<Segment> released;
            {
                std::lock_guard lock(result_mutex_);
                released = release_held_locked();
            }
            announce(released);
            return;
        }
        KLOG_INFO("Transcribing live chunk (peak={:.4f})...", levels.peak);
        const auto began = std::chrono::steady_clock::now();
        const auto result = transcriber_.transcribe(chunk.samples, model_name_, force_gpu_, language_);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // The chunk's place in the recording, not the time its transcription returned.
        const double offset = static_cast<double>(chunk.start_sample) / capture::BaseRecorder::sample_rate;
        const double chunk_end = offset + duration;
        const double seam = chunk_end - std::min(static_cast<double>(recorder_->overlap()), duration) / 2.0;
        std::vector<Segment> heard;
        for (auto segment : result.segments) {
            if (strip(segment.text).empty()) continue;
            segment.start = std::round((segment.start + offset) * 100.0) / 100.0;
            segment.end = std::round((segment.end + offset) * 100.0) / 100.0;
            heard.push_back(std::move(segment));
        }
        const auto middle = [](const Segment& s) { return (s.start + s.end) / 2.0; };
        std::vector<Segment> kept;
        bool held_changed = false;
        {
            std::lock_guard lock(result_mutex_);
            // Before the previous chunk's closing seam, that chunk has spoken.
            if (last_seam_s_ && offset < *last_seam_s_) {
                const double covered = all_segments_.empty() ? offset : all_segments_.back().end;
                std::erase_if(heard, [&](const Segment& s) { return middle(s) < *last_seam_s_ && s.start < covered; });
            }
            // Held segments give way when this chunk heard their stretch again with what followed.
            if (!held_.empty()) {
                const bool heard_again =
                    offset < held_seam_s_ && std::any_of(heard.begin(), heard.end(),
                                                         [&](const Segment& s) { return s.start < held_chunk_end_s_; });
                if (heard_again) {
                    held_.clear();
                } else {
                    kept = release_held_locked();
                }
            }
            std::vector<Segment> now;
            for (auto& segment : heard) (middle(segment) < seam ? now : held_).push_back(std::move(segment));
            const auto committed = commit_locked(now);
            kept.insert(kept.end(), committed.begin(), committed.end());
            held_seam_s_ = seam;
            held_chunk_end_s_ = chunk_end;
            last_seam_s_ = seam;
            held_changed = !held_.empty();
        }
        if (!result.segments.empty() || !kept.empty()) {
            std::string text;
            for (const auto& segment : kept) text += segment.text;
            KLOG_INFO("Transcribed chunk in {:.2f}s: {}...", elapsed, utf8_prefix(text, 50));
        } else {
            KLOG_INFO("Transcription result: [EMPTY/SILENCE] (took {:.2f}s)", elapsed);
        }
        announce(kept, held_changed);
        ++chunks_processed_;
    } catch (const std::exception& e) {
        ++total_errors_;
        KLOG_ERROR("Error processing live audio chunk: {}", e.what());
    }
}

}  // namespace kesmira::pipeline

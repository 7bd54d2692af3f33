#include "pipeline/live_transcription_manager.h"

#include <pthread.h>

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
}

LiveTranscriptionManager::~LiveTranscriptionManager() {
    stop_event_ = true;
    recorder_->stop();
    if (worker_.joinable()) worker_.join();
}

void LiveTranscriptionManager::start() {
    {
        std::lock_guard lock(result_mutex_);
        full_transcript_.clear();
        all_segments_.clear();
        covered_until_s_ = 0.0;
    }
    stop_event_ = false;
    chunks_processed_ = 0;
    total_errors_ = 0;
    start_time_ = capture::wall_clock_seconds();
    recorder_->start();
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker_done_ = done;
    worker_ = std::thread([this, done] {
        worker_loop();
        *done = true;
    });
    pthread_setname_np(worker_.native_handle(), "LiveTranscripti");
    KLOG_INFO("Live transcription manager started.");
}

std::pair<std::string, std::vector<Segment>> LiveTranscriptionManager::stop() {
    recorder_->stop();
    stop_event_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (worker_done_ && !*worker_done_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (worker_done_ && *worker_done_ && worker_.joinable()) worker_.join();
    KLOG_INFO("Live transcription stopped. Summary: {} chunks processed, {} errors, {:.1f}s", chunks_processed_.load(),
              total_errors_.load(), capture::wall_clock_seconds() - start_time_);
    std::lock_guard lock(result_mutex_);
    return {full_transcript_, all_segments_};
}

void LiveTranscriptionManager::worker_loop() {
    auto& queue = recorder_->chunk_queue;
    for (;;) {
        try {
            auto chunk = queue.pop_for(std::chrono::seconds(1));
            if (!chunk) {
                if (stop_event_ && queue.empty() && !recorder_->is_recording()) break;
                continue;
            }
            handle_chunk(*chunk);
        } catch (const std::exception& e) {
            ++total_errors_;
            KLOG_ERROR("Error in transcription loop: {}", e.what());
            if (stop_event_ && queue.empty()) break;
        }
    }
    KLOG_INFO("Live transcription worker loop finished.");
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
            return;
        }
        KLOG_INFO("Transcribing live chunk (peak={:.4f})...", levels.peak);
        const auto began = std::chrono::steady_clock::now();
        const auto result = transcriber_.transcribe(chunk.samples, model_name_, force_gpu_, language_);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // The chunk's place in the recording, not the time its transcription returned.
        const double offset = static_cast<double>(chunk.start_sample) / capture::BaseRecorder::sample_rate;
        std::string added;
        std::vector<Segment> kept;
        {
            std::lock_guard lock(result_mutex_);
            for (auto segment : result.segments) {
                segment.start = std::round((segment.start + offset) * 100.0) / 100.0;
                segment.end = std::round((segment.end + offset) * 100.0) / 100.0;
                if (segment.end <= covered_until_s_ + SEAM_TOLERANCE_S && !all_segments_.empty()) continue;
                if (strip(segment.text).empty()) continue;
                covered_until_s_ = std::max(covered_until_s_, segment.end);
                all_segments_.push_back(segment);
                kept.push_back(segment);
                added += segment.text;
            }
            if (!added.empty()) full_transcript_ += added + " ";
        }
        if (!added.empty()) {
            KLOG_INFO("Transcribed chunk in {:.2f}s: {}...", elapsed, utf8_prefix(added, 50));
            for (const auto& segment : kept) options_.bus->publish_segment(segment);
            if (on_text_added_) on_text_added_(added);
            if (options_.on_progress) {
                std::string transcript;
                std::vector<Segment> segments;
                {
                    std::lock_guard lock(result_mutex_);
                    transcript = full_transcript_;
                    segments = all_segments_;
                }
                options_.on_progress(transcript, segments);
            }
        } else {
            KLOG_INFO("Transcription result: [EMPTY/SILENCE] (took {:.2f}s)", elapsed);
        }
        ++chunks_processed_;
    } catch (const std::exception& e) {
        ++total_errors_;
        KLOG_ERROR("Error processing live audio chunk: {}", e.what());
    }
}

}  // namespace kesmira::pipeline

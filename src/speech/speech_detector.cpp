/*
 * Cuts a recording down to its speech, has that transcribed, and moves the resulting times back
 * onto the original time line. Detected ranges are padded, merged and copied into one compact
 * buffer, and a list of pieces remembers where each stretch came from. After transcription the
 * same list converts segment times back, so buffer and pieces must stay in step. If detection
 * fails, the full recording is transcribed instead, while cancellation always reaches the caller.
 */
#include "speech/speech_detector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logging.h"
#include "speech/media_decoder.h"
#include "speech/whisper_engine.h"

namespace kesmira::speech {

SpeechDetector::SpeechDetector(std::filesystem::path model) : model_(std::move(model)) {}

std::vector<sherpa::SampleRange> SpeechDetector::detect(const std::vector<float>& samples,
                                                        const std::atomic<bool>* cancel) const {
    auto found = sherpa::detect_speech(model_, samples, {}, cancel);
    // A cancelled detection returns the ranges found so far, so the flag is checked before a
    // partial list can pass for the whole recording's speech.
    if (cancel != nullptr && cancel->load()) throw TranscriptionCancelled();
    // Ranges come back in order; clamp them to the input, whatever the library says.
    const auto total = static_cast<std::int64_t>(samples.size());
    std::vector<sherpa::SampleRange> clean;
    for (auto range : found) {
        range.start = std::clamp<std::int64_t>(range.start, 0, total);
        // Using the clamped start as lower bound turns a reversed range into an empty one, which
        // the next line drops. With 16000 samples, 15000 to 17000 becomes 15000 to 16000, and
        // 17000 to 18000 collapses to nothing.
        range.end = std::clamp<std::int64_t>(range.end, range.start, total);
        if (range.end > range.start) clean.push_back(range);
    }
    return clean;
}

std::unique_ptr<sherpa::VadStream> SpeechDetector::open_stream() const {
    sherpa::VadSettings settings;
    // At 16 kHz 0.064 s is 1024 samples, two windows of 512.
    settings.min_silence_s = 0.064f;
    settings.min_speech_s = 0.064f;
    // Past this the library forces a cut by itself; the caller's own limit is far shorter.
    settings.max_speech_s = 30.0f;
    return std::make_unique<sherpa::VadStream>(model_, settings);
}

// Checks only that the library loads and the model file exists; the model itself is not opened, so
// a damaged one is not reported here.
std::optional<std::string> SpeechDetector::problem() const {
    try {
        sherpa::require_library();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(model_, ec)) return "the speech detection model is missing: " + model_.string();
    return std::nullopt;
}

// Picks the last piece that starts at or before the position, or strictly before it for an end
// time. Take pieces of 1 s each, from 1 s and 5 s in the recording: compact time 1.0 is 2.0 as an
// end and 5.0 as a start.
double SpeechAudio::to_file_time(double compact_s, bool at_end) const {
    if (pieces.empty()) return compact_s;
    const double position = compact_s * WHISPER_SAMPLE_RATE_HZ;
    const Piece* chosen = &pieces.front();
    for (const auto& piece : pieces) {
        const auto start = static_cast<double>(piece.compact_start);
        if (at_end ? position > start : position >= start) chosen = &piece;
    }
    // Keeps a time past the compact audio at the end of the last piece.
    const double offset =
        std::clamp(position - static_cast<double>(chosen->compact_start), 0.0, static_cast<double>(chosen->length));
    return (static_cast<double>(chosen->file_start) + offset) / WHISPER_SAMPLE_RATE_HZ;
}

// Ranges must come sorted by start, as each is compared only with the last merged one. With 8000
// samples of padding, 20000 to 30000 and 40000 to 50000 become 12000 to 38000 and 32000 to 58000,
// which merge into 12000 to 58000, so no sample is copied twice.
SpeechAudio gather_speech(const std::vector<float>& samples, const std::vector<sherpa::SampleRange>& speech,
                          double pad_s) {
    const auto total = static_cast<std::int64_t>(samples.size());
    const auto pad = static_cast<std::int64_t>(std::llround(pad_s * WHISPER_SAMPLE_RATE_HZ));
    std::vector<sherpa::SampleRange> merged;
    for (const auto& range : speech) {
        const sherpa::SampleRange padded{std::max<std::int64_t>(0, range.start - pad),
                                         std::min<std::int64_t>(total, range.end + pad)};
        if (padded.end <= padded.start) continue;
        if (!merged.empty() && padded.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, padded.end);
        } else {
            merged.push_back(padded);
        }
    }
    SpeechAudio audio;
    std::int64_t length = 0;
    for (const auto& range : merged) length += range.end - range.start;
    audio.samples.reserve(static_cast<size_t>(length));
    for (const auto& range : merged) {
        // Must come before the insert: the buffer's current size is where this piece will begin.
        audio.pieces.push_back({static_cast<std::int64_t>(audio.samples.size()), range.start, range.end - range.start});
        audio.samples.insert(audio.samples.end(), samples.begin() + range.start, samples.begin() + range.end);
    }
    return audio;
}

TranscriptionResult transcribe_speech_only(WhisperTranscriber& transcriber, const SpeechDetector& detector,
                                           const std::vector<float>& samples, const std::string& model_name,
                                           bool force_gpu, const std::optional<std::string>& language,
                                           const ProgressCallback& progress, const std::atomic<bool>* cancel,
                                           const std::vector<std::string>& vocabulary) {
    const double duration_s = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE_HZ;
    std::vector<sherpa::SampleRange> speech;
    try {
        speech = detector.detect(samples, cancel);
    } catch (const TranscriptionCancelled&) {
        // Rethrown ahead of the general handler, which would answer a cancellation by transcribing
        // everything.
        throw;
    } catch (const std::exception& e) {
        KLOG_WARNING("SpeechDetector: Speech detection unavailable, transcribing the whole recording: {}", e.what());
        return transcriber.transcribe(samples, model_name, force_gpu, language, progress, cancel, vocabulary);
    }
    SpeechAudio audio = gather_speech(samples, speech);
    KLOG_INFO("SpeechDetector: {} speech regions, {:.1f}s of {:.1f}s kept", audio.pieces.size(),
              static_cast<double>(audio.samples.size()) / WHISPER_SAMPLE_RATE_HZ, duration_s);
    if (audio.samples.empty()) {
        if (progress) progress(1.0);
        TranscriptionResult nothing;
        nothing.language = language.value_or("");
        nothing.duration_s = duration_s;
        return nothing;
    }
    TranscriptionResult result = transcriber.transcribe(audio.samples, model_name, force_gpu, language, progress, cancel, vocabulary);
    for (auto& segment : result.segments) {
        segment.start = std::round(audio.to_file_time(segment.start, false) * 100.0) / 100.0;
        // A segment that starts and ends on one seam maps its start to the later piece and its end
        // to the earlier one; the max then stops the end from preceding the start.
        segment.end = std::max(segment.start, std::round(audio.to_file_time(segment.end, true) * 100.0) / 100.0);
    }
    // The transcriber saw only the compact audio, so the recording's full length is put back.
    result.duration_s = duration_s;
    return result;
}

}  // namespace kesmira::speech

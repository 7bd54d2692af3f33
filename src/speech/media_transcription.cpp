/*
 * Decodes a media file into a buffer of samples, cuts each full window at a quiet spot and hands
 * the piece before the cut to the transcriber, through the speech detector when there is one. The
 * samples after the cut stay in the buffer and open the next window, so none is dropped or
 * transcribed twice. buffer_start counts the samples already handed over; segment times, progress
 * and the final duration are worked out from it.
 */
#include "speech/media_transcription.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/logging.h"
#include "core/text.h"
#include "speech/media_decoder.h"
#include "speech/speech_detector.h"
#include "speech/whisper_engine.h"

namespace kesmira::speech {
namespace {

constexpr size_t FRAME = WHISPER_SAMPLE_RATE_HZ / 10;  // 100 ms

}  // namespace

size_t quietest_cut(const std::vector<float>& samples, size_t search) {
    // A buffer shorter than the search would make the subtraction below wrap, and a search under
    // one frame has nothing to compare.
    if (samples.size() <= search || search < FRAME) return samples.size();
    const size_t from = samples.size() - search;
    size_t best = samples.size();
    double best_energy = std::numeric_limits<double>::infinity();
    // With 4,800,000 samples and a search of 320,000 the first frame starts at 4,480,000; if the
    // 51st is the quietest, it starts at 4,560,000 and the cut falls at 4,560,800, or 285.05 s.
    for (size_t start = from; start + FRAME <= samples.size(); start += FRAME) {
        double energy = 0.0;
        for (size_t i = start; i < start + FRAME; ++i) energy += static_cast<double>(samples[i]) * samples[i];
        // The strict comparison keeps the earliest of equally quiet frames.
        if (energy < best_energy) {
            best_energy = energy;
            best = start + FRAME / 2;
        }
    }
    return best;
}

TranscriptionResult transcribe_media_file(WhisperTranscriber& transcriber, const SpeechDetector* detector,
                                          const std::filesystem::path& file, const std::string& model_name,
                                          bool force_gpu, const std::optional<std::string>& language,
                                          const ProgressCallback& progress, const std::atomic<bool>* cancel,
                                          double window_s, const std::vector<std::string>& vocabulary) {
    MediaAudioReader reader(file);
    const double declared_s = reader.declared_seconds();
    const auto window = static_cast<size_t>(std::max(1.0, window_s) * WHISPER_SAMPLE_RATE_HZ);
    // The quarter limit matters for short windows: 300 s searches the full 20 s, 40 s only its
    // last 10 s, so a cut piece keeps at least three quarters of its window.
    const size_t search = std::min(window / 4, static_cast<size_t>(STREAM_CUT_SEARCH_S * WHISPER_SAMPLE_RATE_HZ));

    TranscriptionResult total;
    std::optional<std::string> window_language = language;
    std::vector<float> buffer;
    std::int64_t buffer_start = 0;  // the file's sample at buffer[0]
    bool at_end = false;
    for (int index = 0;; ++index) {
        buffer.reserve(window);  // one allocation of the window's size, not a doubling past it
        while (!at_end && buffer.size() < window) {
            if (reader.read(buffer, window - buffer.size(), cancel) == 0) at_end = true;
        }
        if (buffer.empty()) break;
        const size_t cut = at_end ? buffer.size() : quietest_cut(buffer, search);
        std::vector<float> piece = std::move(buffer);
        // The tail must be copied out before the resize below discards it.
        buffer.assign(piece.begin() + static_cast<std::ptrdiff_t>(cut), piece.end());
        piece.resize(cut);
        piece.shrink_to_fit();

        const double base_s = static_cast<double>(buffer_start) / WHISPER_SAMPLE_RATE_HZ;
        const double length_s = static_cast<double>(cut) / WHISPER_SAMPLE_RATE_HZ;
        // Until the end is reached, as much audio again is assumed to follow, so a missing or too
        // short declared length does not show the work as finished early.
        const double whole_s = std::max(declared_s, base_s + length_s + (at_end ? 0.0 : length_s));
        ProgressCallback window_progress;
        if (progress) {
            window_progress = [&, base_s, length_s, whole_s](double fraction) {
                progress(std::min(1.0, (base_s + std::clamp(fraction, 0.0, 1.0) * length_s) / whole_s));
            };
        }
        KLOG_INFO("MediaTranscription: window {} of {}: {:.1f}s from {:.1f}s", index, file.string(), length_s, base_s);
        TranscriptionResult part = detector != nullptr
                                       ? transcribe_speech_only(transcriber, *detector, piece, model_name, force_gpu,
                                                                window_language, window_progress, cancel, vocabulary)
                                       : transcriber.transcribe(AudioInput(std::move(piece)), model_name, force_gpu,
                                                                window_language, window_progress, cancel, vocabulary);
        // A window that reports no language leaves the choice open for the next one.
        if (!window_language && !part.language.empty()) window_language = part.language;
        if (total.language.empty()) total.language = part.language;
        for (auto& segment : part.segments) {
            // Segment times count from the window's start: 12.344 s in a window that begins at
            // 285.05 s becomes 297.39 s.
            segment.start = std::round((segment.start + base_s) * 100.0) / 100.0;
            segment.end = std::round((segment.end + base_s) * 100.0) / 100.0;
            total.segments.push_back(std::move(segment));
        }
        append_spoken_text(total.text, part.text);
        buffer_start += static_cast<std::int64_t>(cut);
        if (at_end && buffer.empty()) break;
    }
    // Counted from decoded samples, not taken from the header's estimate.
    total.duration_s = static_cast<double>(buffer_start) / WHISPER_SAMPLE_RATE_HZ;
    if (progress) progress(1.0);
    return total;
}

}  // namespace kesmira::speech

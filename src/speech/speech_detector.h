#pragma once
// Finds the stretches of a recording that hold speech (Silero VAD), so Whisper is never asked to
// transcribe silence or noise: it invents text there and spends full decoding time on it.
// Thread-safe: detect builds its own detector per call.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/sherpa_onnx.h"
#include "speech/whisper_transcriber.h"

namespace kesmira::speech {

// Seconds of audio kept on each side of detected speech: the detector cuts close, and Whisper
// needs the onset of the first word and the tail of the last.
inline constexpr double SPEECH_PAD_S = 0.5;

class SpeechDetector {
public:
    explicit SpeechDetector(std::filesystem::path model = sherpa::silero_vad_model());

    // Speech in 16 kHz mono samples as sample ranges, in order. Throws std::runtime_error when
    // detection cannot run (library or model missing); TranscriptionCancelled on *cancel.
    std::vector<sherpa::SampleRange> detect(const std::vector<float>& samples,
                                            const std::atomic<bool>* cancel = nullptr) const;

    // A detector for a live stream, kept for the whole recording and fed window by window. Its
    // own smoothing is short (two windows each way): the caller decides where utterances end.
    // Throws std::runtime_error when detection cannot run.
    std::unique_ptr<sherpa::VadStream> open_stream() const;

    // Why detection cannot run here, or nothing when it can (for the doctor and the log).
    std::optional<std::string> problem() const;

private:
    std::filesystem::path model_;
};

// The speech of a recording laid end to end, and the way back to the recording's own time line.
struct SpeechAudio {
    struct Piece {
        std::int64_t compact_start = 0;  // first sample in `samples`
        std::int64_t file_start = 0;     // the same sample in the recording
        std::int64_t length = 0;
    };
    std::vector<float> samples;
    std::vector<Piece> pieces;

    // Seconds in `samples` → seconds in the recording. A time on the seam of two pieces is the
    // end of the earlier piece when `at_end`, else the start of the later one.
    double to_file_time(double compact_s, bool at_end) const;
};

// Pads each range by `pad_s`, merges ranges that then touch, and lays them end to end.
SpeechAudio gather_speech(const std::vector<float>& samples, const std::vector<sherpa::SampleRange>& speech,
                          double pad_s = SPEECH_PAD_S);

// Transcribes only the speech of 16 kHz samples and puts every segment on the recording's time
// line. No speech: an empty result without asking Whisper. When detection cannot run, the whole
// recording is transcribed and a warning is logged. Throws as WhisperTranscriber::transcribe.
TranscriptionResult transcribe_speech_only(WhisperTranscriber& transcriber, const SpeechDetector& detector,
                                           const std::vector<float>& samples, const std::string& model_name,
                                           bool force_gpu, const std::optional<std::string>& language,
                                           const ProgressCallback& progress, const std::atomic<bool>* cancel,
                                           const std::vector<std::string>& vocabulary = {});

}  // namespace kesmira::speech

#pragma once
// Transcription of a media file of any length in a stream of windows: the audio is decoded a
// window at a time, cut at the quietest moment near the window's end (between words, not in one),
// checked for speech and transcribed, so memory holds one window whatever the file's length.
// Thread-safe as WhisperTranscriber (the engine's lock serialises the windows of several calls).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "speech/whisper_transcriber.h"

namespace kesmira::speech {

class SpeechDetector;

// Seconds of audio in one window, and the stretch before its end searched for the cut.
inline constexpr double STREAM_WINDOW_S = 300.0;
inline constexpr double STREAM_CUT_SEARCH_S = 20.0;

// Where to cut `samples` (16 kHz) within its last `search` samples: the middle of the quietest
// 100 ms there. The whole length when it is no longer than `search`.
size_t quietest_cut(const std::vector<float>& samples, size_t search);

// Transcribes the file window by window; with a detector, only the speech of each window. The
// language found in the first window holds for the rest. Segments are on the file's time line.
// Throws MediaError for a file without usable audio, TranscriptionCancelled on *cancel, and the
// engine's failures.
TranscriptionResult transcribe_media_file(WhisperTranscriber& transcriber, const SpeechDetector* detector,
                                          const std::filesystem::path& file, const std::string& model_name,
                                          bool force_gpu, const std::optional<std::string>& language,
                                          const ProgressCallback& progress, const std::atomic<bool>* cancel,
                                          double window_s = STREAM_WINDOW_S, const std::vector<std::string>& vocabulary = {});

}  // namespace kesmira::speech

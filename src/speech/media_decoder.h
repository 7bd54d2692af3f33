#pragma once
// Decodes the audio of any media file FFmpeg reads into 16 kHz mono float samples (full scale
// ±1.0), the same samples `ffmpeg -i FILE -ar 16000 -ac 1 -f f32le` gives. Thread-safe.
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kesmira::speech {

inline constexpr int WHISPER_SAMPLE_RATE_HZ = 16000;

// The file cannot be used: not media, damaged, truncated, or without sound. The message names
// the file and says why.
class MediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws MediaError when the path is no file to decode (missing, a folder …), before any work.
void check_media_file(const std::filesystem::path& file);

// Throws MediaError; TranscriptionCancelled when *cancel becomes true.
std::vector<float> decode_audio_16k_mono(const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr);

// Routes FFmpeg's log lines (warnings and worse) into the application logger. Idempotent.
void route_ffmpeg_log();

}  // namespace kesmira::speech

#pragma once
// Decodes the audio of any media file FFmpeg reads into 16 kHz mono float samples (full scale
// ±1.0), the same samples `ffmpeg -i FILE -ar 16000 -ac 1 -f f32le` gives. A plain 16 kHz mono
// WAV is read directly; everything else through the media plug-in (media_plugin.h), which links
// FFmpeg and is loaded the first time such a file comes. Thread-safe.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/status.h"

namespace kesmira::speech {

inline constexpr int WHISPER_SAMPLE_RATE_HZ = 16000;

// The file cannot be used: not media, damaged, truncated, or without sound. The message names
// the file and says why.
class MediaError : public Failure {
public:
    explicit MediaError(const std::string& message, FailureKind kind = FailureKind::NotMediaFile)
        : Failure(kind, message) {}
};

// Throws MediaError when the path is no file to decode (missing, a folder …), before any work.
void check_media_file(const std::filesystem::path& file);

// The audio of a media file as a stream of 16 kHz mono samples: memory holds one window, not
// the file. Used by one thread. Throws MediaError (from construction when the file has no usable
// audio stream), TranscriptionCancelled when *cancel becomes true.
class MediaAudioReader {
public:
    explicit MediaAudioReader(const std::filesystem::path& file);
    ~MediaAudioReader();
    MediaAudioReader(const MediaAudioReader&) = delete;
    MediaAudioReader& operator=(const MediaAudioReader&) = delete;

    // Appends up to `max_samples` further samples to `out` and returns how many; 0 at the end,
    // where the file's checks run (no decodable audio, more damage than audio: MediaError).
    size_t read(std::vector<float>& out, size_t max_samples, const std::atomic<bool>* cancel = nullptr);
    // The length the file's header declares (an estimate; 0 when it says none).
    double declared_seconds() const;
    // The end-of-file checks (also run by read at the end).
    void check_end();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole file at once, for short media. Throws MediaError; TranscriptionCancelled when
// *cancel becomes true.
std::vector<float> decode_audio_16k_mono(const std::filesystem::path& file, const std::atomic<bool>* cancel = nullptr);

// Seconds of audio that decode from the start of the file, at most `enough_s`: whether a file
// holds audio, without decoding it whole. Throws MediaError when it holds none.
double probe_audio_seconds(const std::filesystem::path& file, double enough_s = 1.0);

// Where the media plug-in is taken from: $KESMIRA_MEDIA_PLUGIN, else the installed program's
// private library folder, else the build tree.
std::filesystem::path media_plugin_file();
// Loads the plug-in once; throws std::runtime_error saying why it cannot be loaded. FFmpeg's log
// lines (warnings and worse) go to the application log from then on.
void require_media_plugin();

}  // namespace kesmira::speech

#pragma once
// The one wrapper of the sherpa-onnx C library: speech detection (Silero VAD) and offline speaker
// diarization. The library is loaded at run time from its folder and must be the version whose
// structure layouts are declared here; anything else is refused before a call is made.
// Thread-safe: the library is loaded once; each call builds and frees its own detector.
// A bad model can end the process inside the library (see SpeakerDiarization, which therefore runs
// diarization in a child process). The Silero model ships with the program and is trusted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kesmira::speech::sherpa {

inline constexpr const char* REQUIRED_VERSION = "2.0.3";
inline constexpr const char* LIBRARY_FILE = "libsherpa-onnx-c-api.so";
inline constexpr const char* SILERO_VAD_MODEL_FILE = "silero_vad.onnx";

// The folder that holds LIBRARY_FILE: $KESMIRA_SHERPA_ONNX_DIR, else the installed program's
// private library folder, else the one the build was made with (running from the build tree).
std::filesystem::path library_dir();
// The Silero VAD model: $KESMIRA_SILERO_VAD_MODEL, else the installed program's copy, else the one
// the build was made with.
std::filesystem::path silero_vad_model();

// Loads the library once. Throws std::runtime_error saying why it cannot be used (missing,
// unloadable, another version).
void require_library();

struct VadSettings {
    float threshold = 0.5f;
    float min_silence_s = 0.25f;
    float min_speech_s = 0.25f;
    float max_speech_s = 20.0f;
};

// Half-open range of sample indices.
struct SampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// Speech in 16 kHz mono samples, in order. Throws std::runtime_error when the detector cannot be
// built; returns what was found so far when *cancel becomes true (callers check the flag).
std::vector<SampleRange> detect_speech(const std::filesystem::path& model, const std::vector<float>& samples,
                                       const VadSettings& settings = {}, const std::atomic<bool>* cancel = nullptr);

// One detector kept for a whole stream (a live recording): fed one model window at a time as the
// audio comes, it keeps its state between windows. Throws std::runtime_error when it cannot be
// built. Not thread-safe: one thread feeds it.
class VadStream {
public:
    static constexpr size_t WINDOW_SAMPLES = 512;  // what Silero v5 takes at 16 kHz

    VadStream(const std::filesystem::path& model, const VadSettings& settings);
    ~VadStream();
    VadStream(const VadStream&) = delete;
    VadStream& operator=(const VadStream&) = delete;

    // Feeds the next window (at most WINDOW_SAMPLES samples); returns whether the detector is in
    // speech after it.
    bool accept(const float* samples, size_t count);

private:
    void* detector_ = nullptr;
};

struct DiarizationSettings {
    std::filesystem::path segmentation_model;
    std::filesystem::path embedding_model;
    int num_clusters = -1;  // -1: decided by the threshold
    float threshold = 0.5f;
    float min_duration_on_s = 0.5f;
    float min_duration_off_s = 0.5f;
    int threads = 1;
};

struct RawTurn {
    float start_s = 0.0f;
    float end_s = 0.0f;
    int speaker = 0;
};

// Speaker turns sorted by start. Throws std::runtime_error when the diarizer cannot be built or
// the models do not take 16 kHz audio.
std::vector<RawTurn> diarize(const DiarizationSettings& settings, const std::vector<float>& samples);

}  // namespace kesmira::speech::sherpa

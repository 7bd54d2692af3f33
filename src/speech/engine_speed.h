#pragma once
// How fast the speech engine runs on this machine, and what that means for each Whisper model.
// The self-test times two random-weight models written for the purpose (8-bit like the downloaded
// files) through the real engine with the real device and thread count: one of base's shape and
// a minimal one whose work is almost only what every model pays alike (the log-mel, the 51,865
// logits of each beam and their sorting). Each model's window and decoder step then cost that
// fixed part plus a part in proportion to its multiply-adds.
// Pure functions; thread-safe.
#include <optional>
#include <string>
#include <vector>

#include "speech/random_whisper_model.h"

namespace kesmira::speech {

// The shape of a Whisper model of that size name (nothing for an unknown name).
std::optional<WhisperShape> whisper_shape_of(const std::string& model_name);

// The shapes the self-test times: "base"'s, and the minimal one.
WhisperShape speed_test_shape();
WhisperShape minimal_shape();

// Seconds of audio one decoding window covers, and the text tokens a window of meeting speech
// holds (about four a second of speech, with the timestamps).
inline constexpr double WINDOW_AUDIO_S = 30.0;
inline constexpr int TOKENS_PER_WINDOW = 120;

struct EngineSpeed {
    // One 30 s window of the test shape: log-mel, encoder and the decoder's prompt.
    double window_s = 0.0;
    // One step of the five-beam decoder of the test shape.
    double token_s = 0.0;
    // The same for the minimal shape.
    double minimal_window_s = 0.0;
    double minimal_token_s = 0.0;
    int threads = 0;
    std::string device;   // "CPU haswell", "GPU Vulkan0 (NVIDIA …)"
    double took_s = 0.0;  // how long the self-test ran
    // Live recording decodes with one thread fewer (one core stays with capture): the test
    // shape's run at that count over its run at `threads`. 1 where both counts are the same.
    int live_threads = 0;  // 0: the same as `threads`
    double live_scale = 1.0;
    // Processors' worth of other programs' work while the self-test ran, and whether that was
    // enough to have slowed it (see measured_under_load): such times describe the load.
    double others_cores = 0.0;
    bool under_load = false;
    bool operator==(const EngineSpeed&) const = default;
};

// Whether other work beside a self-test of `threads` threads on the `usable_cpus` processors it
// may run on took time from it: more than the processors it left idle, with a margin of half a
// core or a quarter of its threads (an idle desktop's background stays below; a build, a test
// suite or a video call does not).
bool measured_under_load(double others_cores, unsigned usable_cpus, int threads);

// The multiply-adds of a 30 s window through the encoder (with the decoder's cross-attention
// keys and values) and of one decoder step of one beam (matrix products, attention, convolutions,
// the vocabulary's logits).
double encoder_work(const WhisperShape& shape);
double decoder_work(const WhisperShape& shape);

// Why the figures cannot come from the self-test on a real machine, or nothing when they can:
// windows under the test's own floor of 0.1 ms or over 5 minutes, a decoder step under a
// nanosecond (but not zero, which a step too quick to separate from the window gives) or over
// 10 s, a minimal model no faster than base's shape (which would make every model predict like
// base), or a self-test that took less time than one of its windows.
std::optional<std::string> implausible_speed(const EngineSpeed& speed);

// Seconds of work per second of audio the named model needs here; nothing for an unknown name.
std::optional<double> predicted_real_time_factor(const EngineSpeed& speed, const std::string& model_name);
// The same for a model of the given shape (an imported one, say).
double predicted_real_time_factor(const EngineSpeed& speed, const WhisperShape& shape);

}  // namespace kesmira::speech

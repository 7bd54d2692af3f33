#include "speech/engine_speed.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace kesmira::speech {
namespace {

constexpr double AUDIO_FRAMES = 1500.0;  // encoder positions of a 30 s window
constexpr double MEL_FRAMES = 3000.0;
constexpr double MELS = 80.0;
constexpr double VOCABULARY = 51865.0;
// The decoder's average position in a window's text (its self-attention looks back that far).
constexpr double AVERAGE_TEXT_POSITION = TOKENS_PER_WINDOW / 2.0;

// The cost at `work` on the line through the two measured points (work, seconds); never below
// the minimal shape's own time.
double on_line(double work, double minimal_work, double minimal_s, double test_work, double test_s) {
    const double per_work = std::max(0.0, (test_s - minimal_s) / (test_work - minimal_work));
    return std::max(minimal_s, minimal_s + per_work * (work - minimal_work));
}

}  // namespace

bool measured_under_load(double others_cores, unsigned usable_cpus, int threads) {
    const double idle = std::max(0.0, static_cast<double>(usable_cpus) - threads);
    return others_cores > idle + std::max(0.5, 0.25 * threads);
}

double encoder_work(const WhisperShape& s) {
    const double d = s.audio_state, n = AUDIO_FRAMES, t = s.text_state;
    const double convolutions = MEL_FRAMES * 3.0 * MELS * d + n * 3.0 * d * d;
    const double per_layer = 12.0 * n * d * d + 2.0 * n * n * d;
    return convolutions + s.audio_layers * per_layer + s.text_layers * 2.0 * n * t * t;
}

double decoder_work(const WhisperShape& s) {
    const double d = s.text_state;
    const double per_layer = 14.0 * d * d + 2.0 * AUDIO_FRAMES * d + 2.0 * AVERAGE_TEXT_POSITION * d;
    return s.text_layers * per_layer + VOCABULARY * d;
}

std::optional<WhisperShape> whisper_shape_of(const std::string& model_name) {
    // OpenAI's published dimensions (state, heads, layers of encoder and decoder).
    static const std::map<std::string, WhisperShape> shapes = {
        {"tiny", {384, 6, 4, 384, 6, 4}},
        {"base", {512, 8, 6, 512, 8, 6}},
        {"small", {768, 12, 12, 768, 12, 12}},
        {"medium", {1024, 16, 24, 1024, 16, 24}},
        {"large-v2", {1280, 20, 32, 1280, 20, 32}},
        {"large-v3", {1280, 20, 32, 1280, 20, 32}},
        {"large-v3-turbo", {1280, 20, 32, 1280, 20, 4}},
    };
    auto found = shapes.find(model_name);
    if (found == shapes.end()) return std::nullopt;
    return found->second;
}

WhisperShape speed_test_shape() {
    return *whisper_shape_of("base");
}

WhisperShape minimal_shape() { return {64, 1, 1, 64, 1, 1}; }

std::optional<std::string> implausible_speed(const EngineSpeed& speed) {
    // The self-test never reports a window under 0.1 ms; no machine that runs the program needs
    // minutes for one window of base's shape (that would be over ten hours an hour of audio).
    constexpr double MIN_WINDOW_S = 1e-4, MAX_WINDOW_S = 300.0;
    constexpr double MIN_TOKEN_S = 1e-9, MAX_TOKEN_S = 10.0;
    const auto window_ok = [&](double s) { return std::isfinite(s) && s >= MIN_WINDOW_S && s <= MAX_WINDOW_S; };
    const auto token_ok = [&](double s) { return std::isfinite(s) && (s == 0.0 || (s >= MIN_TOKEN_S && s <= MAX_TOKEN_S)); };
    const auto figure = [](const char* name, double value) { return fmt::format("{} {:.3g} s", name, value); };
    if (!window_ok(speed.window_s)) return figure("window", speed.window_s);
    if (!window_ok(speed.minimal_window_s)) return figure("minimal window", speed.minimal_window_s);
    if (!token_ok(speed.token_s)) return figure("decoder step", speed.token_s);
    if (!token_ok(speed.minimal_token_s)) return figure("minimal decoder step", speed.minimal_token_s);
    // The minimal shape does a small fraction of base's work for a window.
    if (speed.minimal_window_s >= speed.window_s) {
        return fmt::format("the minimal model's window ({:.3g} s) is no faster than base's ({:.3g} s)",
                           speed.minimal_window_s, speed.window_s);
    }
    if (speed.took_s > 0.0 && speed.took_s < speed.window_s + speed.minimal_window_s) {
        return fmt::format("the self-test took {:.3g} s, less than its windows ({:.3g} s and {:.3g} s)", speed.took_s,
                           speed.window_s, speed.minimal_window_s);
    }
    return std::nullopt;
}

std::optional<double> predicted_real_time_factor(const EngineSpeed& speed, const std::string& model_name) {
    const auto shape = whisper_shape_of(model_name);
    if (!shape) return std::nullopt;
    return predicted_real_time_factor(speed, *shape);
}

double predicted_real_time_factor(const EngineSpeed& speed, const WhisperShape& shape) {
    const auto test = speed_test_shape(), minimal = minimal_shape();
    const double window = on_line(encoder_work(shape), encoder_work(minimal), speed.minimal_window_s,
                                  encoder_work(test), speed.window_s);
    const double token = on_line(decoder_work(shape), decoder_work(minimal), speed.minimal_token_s,
                                 decoder_work(test), speed.token_s);
    return (window + TOKENS_PER_WINDOW * token) / WINDOW_AUDIO_S;
}

}  // namespace kesmira::speech

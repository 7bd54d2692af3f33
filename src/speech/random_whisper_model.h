#pragma once
// Writes a Whisper model with random weights in whisper.cpp's ggml format. It recognises nothing,
// but the real loader, encoder, decoder and beam search run on it at the speed of a real model of
// the same shape and weight type: the engine's speed self-test times one, the tests and
// benchmarks use them too. Depends on the standard library alone (the model tool builds it in).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kesmira::speech {

struct WhisperShape {
    std::int32_t audio_state = 64;
    std::int32_t audio_heads = 2;
    std::int32_t audio_layers = 1;
    std::int32_t text_state = 64;
    std::int32_t text_heads = 2;
    std::int32_t text_layers = 1;
};

enum class WeightType { F16, Q8_0 };

// `vocabulary`, when given, is what the text tokens spell, repeated over them (the blank " " stays):
// any bytes, to see what the program makes of what a model says. Throws std::invalid_argument for
// a shape whose state does not split into its heads, and std::runtime_error when the file cannot
// be written.
void write_random_whisper_model(const std::filesystem::path& file, const WhisperShape& shape,
                                WeightType weights = WeightType::F16, std::uint32_t seed = 1,
                                const std::vector<std::string>& vocabulary = {});

}  // namespace kesmira::speech

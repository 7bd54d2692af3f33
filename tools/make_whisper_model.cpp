// Writes a Whisper model with random weights in whisper.cpp's ggml format. It recognises nothing,
// but the real loader, encoder, decoder, beam search and timestamps run on it: the test suite
// uses a tiny one, the benchmarks ones with a real model's dimensions.
//
//   make_whisper_model OUT.bin [--state N] [--heads N] [--layers N] [--text-layers N] [--seed N] [--q8_0]
//
// --text-layers gives the decoder its own depth (default: as --layers); --q8_0 stores the weight
// matrices 8-bit quantised, as the model files the program downloads are.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "speech/random_whisper_model.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: make_whisper_model OUT.bin [--state N] [--heads N] [--layers N] [--text-layers N] [--seed N] "
                 "[--q8_0]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using kesmira::speech::WeightType;
    if (argc < 2) return usage();
    const std::string out_path = argv[1];
    int state = 64, heads = 2, layers = 1, text_layers = 0;
    unsigned seed = 1;
    WeightType weights = WeightType::F16;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--q8_0") {
            weights = WeightType::Q8_0;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const long value = std::strtol(argv[++i], nullptr, 10);
        if (value <= 0) return usage();
        if (flag == "--state")
            state = static_cast<int>(value);
        else if (flag == "--heads")
            heads = static_cast<int>(value);
        else if (flag == "--layers")
            layers = static_cast<int>(value);
        else if (flag == "--text-layers")
            text_layers = static_cast<int>(value);
        else if (flag == "--seed")
            seed = static_cast<unsigned>(value);
        else
            return usage();
    }
    kesmira::speech::WhisperShape shape{state, heads, layers, state, heads, text_layers > 0 ? text_layers : layers};
    try {
        kesmira::speech::write_random_whisper_model(out_path, shape, weights, seed);
    } catch (const std::invalid_argument&) {
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_whisper_model: %s\n", e.what());
        return 1;
    }
    return 0;
}

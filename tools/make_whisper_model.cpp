// Writes a Whisper model with random weights in whisper.cpp's ggml format. It recognises nothing,
// but the real loader, encoder, decoder, beam search and timestamps run on it: the test suite
// uses a tiny one, the benchmarks ones with a real model's dimensions.
//
//   make_whisper_model OUT.bin [--state N] [--heads N] [--layers N] [--text-layers N] [--seed N] [--q8_0]
//                              [--vocabulary FILE]
//
// --text-layers gives the decoder its own depth (default: as --layers); --q8_0 stores the weight
// matrices 8-bit quantised, as the model files the program downloads are; --vocabulary spells the
// text tokens with the NUL-separated byte strings of FILE (cut characters, control bytes...).
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "speech/random_whisper_model.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: make_whisper_model OUT.bin [--state N] [--heads N] [--layers N] [--text-layers N] [--seed N] "
                 "[--q8_0] [--vocabulary FILE]\n");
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
    std::vector<std::string> vocabulary;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--q8_0") {
            weights = WeightType::Q8_0;
            continue;
        }
        if (i + 1 >= argc) return usage();
        if (flag == "--vocabulary") {
            std::ifstream in(argv[++i], std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.eof() && in.fail()) return usage();
            for (size_t start = 0; start < bytes.size();) {
                const size_t end = std::min(bytes.find('\0', start), bytes.size());
                if (end > start) vocabulary.push_back(bytes.substr(start, end - start));
                start = end + 1;
            }
            if (vocabulary.empty()) return usage();
            continue;
        }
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
        kesmira::speech::write_random_whisper_model(out_path, shape, weights, seed, vocabulary);
    } catch (const std::invalid_argument&) {
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_whisper_model: %s\n", e.what());
        return 1;
    }
    return 0;
}

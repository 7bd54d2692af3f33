// Writes a Whisper model with random weights in whisper.cpp's ggml format. It recognises nothing,
// but the real loader, encoder, decoder, beam search and timestamps run on it: the test suite
// uses a tiny one, the benchmark one with a real model's dimensions.
//
//   make_whisper_model OUT.bin [--state N] [--heads N] [--layers N] [--seed N]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t N_VOCAB = 51865;  // multilingual
constexpr int32_t N_TEXT_TOKENS = 50257;
constexpr int32_t N_AUDIO_CTX = 1500;
constexpr int32_t N_TEXT_CTX = 448;
constexpr int32_t N_MELS = 80;
constexpr int32_t N_FFT = 201;
constexpr int32_t FTYPE_F16 = 1;

uint16_t to_half(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xff) - 127 + 15;
    uint32_t mantissa = bits & 0x7fffffu;
    if (exponent <= 0) return static_cast<uint16_t>(sign);  // tiny values flush to zero
    if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
    return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13));
}

class Writer {
public:
    Writer(const std::string& path, uint32_t seed) : out_(path, std::ios::binary), random_(seed) {}
    bool ok() const { return static_cast<bool>(out_); }

    void i32(int32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
    void u32(uint32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
    void f32(float value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
    void bytes(const std::string& text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); }

    enum class Fill { Random, Ones, Zeros };
    // dims fastest first; F16 (type 1) or F32 (type 0).
    void tensor(const std::string& name, std::vector<int32_t> dims, bool half, Fill fill = Fill::Random) {
        i32(static_cast<int32_t>(dims.size()));
        i32(static_cast<int32_t>(name.size()));
        i32(half ? 1 : 0);
        int64_t count = 1;
        for (int32_t d : dims) {
            i32(d);
            count *= d;
        }
        bytes(name);
        const float bound = 1.0f / std::sqrt(static_cast<float>(dims[0]));
        std::uniform_real_distribution<float> uniform(-bound, bound);
        for (int64_t i = 0; i < count; ++i) {
            const float value = fill == Fill::Ones ? 1.0f : fill == Fill::Zeros ? 0.0f : uniform(random_);
            if (half) {
                const uint16_t h = to_half(value);
                out_.write(reinterpret_cast<const char*>(&h), sizeof h);
            } else {
                f32(value);
            }
        }
    }

private:
    std::ofstream out_;
    std::mt19937 random_;
};

void layer_norm(Writer& w, const std::string& prefix, int32_t n) {
    w.tensor(prefix + ".weight", {n}, false, Writer::Fill::Ones);
    w.tensor(prefix + ".bias", {n}, false, Writer::Fill::Zeros);
}

void attention(Writer& w, const std::string& prefix, int32_t n) {
    w.tensor(prefix + ".query.weight", {n, n}, true);
    w.tensor(prefix + ".query.bias", {n}, false);
    w.tensor(prefix + ".key.weight", {n, n}, true);
    w.tensor(prefix + ".value.weight", {n, n}, true);
    w.tensor(prefix + ".value.bias", {n}, false);
    w.tensor(prefix + ".out.weight", {n, n}, true);
    w.tensor(prefix + ".out.bias", {n}, false);
}

void block(Writer& w, const std::string& prefix, int32_t n, bool cross) {
    layer_norm(w, prefix + ".mlp_ln", n);
    w.tensor(prefix + ".mlp.0.weight", {n, 4 * n}, true);
    w.tensor(prefix + ".mlp.0.bias", {4 * n}, false);
    w.tensor(prefix + ".mlp.2.weight", {4 * n, n}, true);
    w.tensor(prefix + ".mlp.2.bias", {n}, false);
    layer_norm(w, prefix + ".attn_ln", n);
    attention(w, prefix + ".attn", n);
    if (cross) {
        layer_norm(w, prefix + ".cross_attn_ln", n);
        attention(w, prefix + ".cross_attn", n);
    }
}

int usage() {
    std::fprintf(stderr, "usage: make_whisper_model OUT.bin [--state N] [--heads N] [--layers N] [--seed N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string out_path = argv[1];
    int32_t state = 64, heads = 2, layers = 1;
    uint32_t seed = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const long value = std::strtol(argv[i + 1], nullptr, 10);
        if (value <= 0) return usage();
        if (flag == "--state") state = static_cast<int32_t>(value);
        else if (flag == "--heads") heads = static_cast<int32_t>(value);
        else if (flag == "--layers") layers = static_cast<int32_t>(value);
        else if (flag == "--seed") seed = static_cast<uint32_t>(value);
        else return usage();
    }
    if (state % heads != 0) return usage();

    Writer w(out_path, seed);
    w.u32(0x67676d6c);  // "ggml"
    for (int32_t value : {N_VOCAB, N_AUDIO_CTX, state, heads, layers, N_TEXT_CTX, state, heads, layers, N_MELS, FTYPE_F16}) {
        w.i32(value);
    }

    // Mel filterbank: triangular filters over the 201 FFT bins.
    w.i32(N_MELS);
    w.i32(N_FFT);
    for (int m = 0; m < N_MELS; ++m) {
        const double centre = 1.0 + m * (N_FFT - 2.0) / N_MELS;
        for (int k = 0; k < N_FFT; ++k) w.f32(static_cast<float>(std::max(0.0, 1.0 - std::abs(k - centre) / 2.0)));
    }

    // Vocabulary: the text tokens; whisper.cpp adds the special ones. Token 220 is the blank " ",
    // which blank suppression looks up.
    w.i32(N_TEXT_TOKENS);
    static const char* syllables[] = {"ka", "ri", "mo", "to", "na", "se", "yu", "ha", "ne", "so", "ki", "ru"};
    for (int32_t i = 0; i < N_TEXT_TOKENS; ++i) {
        std::string token = i == 220 ? " " : std::string(i % 3 == 0 ? " " : "") + syllables[i % 12] + syllables[(i / 12) % 12] +
                                                std::to_string(i);
        w.u32(static_cast<uint32_t>(token.size()));
        w.bytes(token);
    }

    w.tensor("encoder.positional_embedding", {state, N_AUDIO_CTX}, false);
    w.tensor("encoder.conv1.weight", {3, N_MELS, state}, true);
    w.tensor("encoder.conv1.bias", {1, state}, false);
    w.tensor("encoder.conv2.weight", {3, state, state}, true);
    w.tensor("encoder.conv2.bias", {1, state}, false);
    layer_norm(w, "encoder.ln_post", state);
    for (int32_t i = 0; i < layers; ++i) block(w, "encoder.blocks." + std::to_string(i), state, false);

    w.tensor("decoder.positional_embedding", {state, N_TEXT_CTX}, false);
    w.tensor("decoder.token_embedding.weight", {state, N_VOCAB}, true);
    layer_norm(w, "decoder.ln", state);
    for (int32_t i = 0; i < layers; ++i) block(w, "decoder.blocks." + std::to_string(i), state, true);

    if (!w.ok()) {
        std::fprintf(stderr, "make_whisper_model: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}

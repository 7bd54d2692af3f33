/*
 * Writes a Whisper model file in ggml's layout whose weights are random numbers, so it has the
 * structure of a real model but no training. The output is one sequential stream: header, mel
 * filters, vocabulary, then the tensors, each preceded by its own shape, type and name. Writer
 * owns the stream, the random generator and the weight type, and the helper functions below
 * compose layers from its tensor calls. Since the tensors draw from one generator, reordering or
 * adding random tensors changes the values of those that follow, even with the same seed.
 */
#include "speech/random_whisper_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace kesmira::speech {
namespace {

constexpr std::int32_t N_VOCAB = 51865;  // multilingual
constexpr std::int32_t N_TEXT_TOKENS = 50257;
constexpr std::int32_t N_AUDIO_CTX = 1500;
constexpr std::int32_t N_TEXT_CTX = 448;
constexpr std::int32_t N_MELS = 80;
constexpr std::int32_t N_FFT = 201;
// ggml's file and tensor type codes; quantised files carry the quantisation version times 1000.
constexpr std::int32_t FTYPE_F16 = 1;
constexpr std::int32_t FTYPE_Q8_0 = 7 + 2 * 1000;
constexpr std::int32_t TYPE_F32 = 0;
constexpr std::int32_t TYPE_F16 = 1;
constexpr std::int32_t TYPE_Q8_0 = 8;
constexpr std::int32_t Q8_0_BLOCK = 32;

// Converts a float to IEEE half precision by moving the exponent to the new bias and dropping the
// low 13 mantissa bits, which truncates rather than rounds. For 1.0 the exponent becomes 15 and
// the result is 0x3c00.
std::uint16_t to_half(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xff) - 127 + 15;
    const std::uint32_t mantissa = bits & 0x7fffffu;
    if (exponent <= 0) return static_cast<std::uint16_t>(sign);  // tiny values flush to zero
    // From 65536 upwards the exponent no longer fits, and the value becomes infinity.
    if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
    return static_cast<std::uint16_t>(sign | (static_cast<std::uint32_t>(exponent) << 10) | (mantissa >> 13));
}

class Writer {
public:
    Writer(const std::filesystem::path& path, std::uint32_t seed, WeightType weights)
        : out_(path, std::ios::binary), random_(seed), weights_(weights) {}
    // A failed open or write leaves the stream in a failed state in which later writes do nothing,
    // so the caller can test once after many calls.
    bool ok() const { return static_cast<bool>(out_); }

    // The numbers are written as they lie in memory, so the file has the byte order of the machine
    // that writes it.
    void i32(std::int32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
    void u32(std::uint32_t value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
    void f32(float value) { out_.write(reinterpret_cast<const char*>(&value), sizeof value); }
    void bytes(const std::string& text) { out_.write(text.data(), static_cast<std::streamsize>(text.size())); }

    enum class Fill { Random, Ones, Zeros };
    enum class Kind { Weight, Float };  // a weight matrix (F16 or quantised) or F32 values
    // dims fastest first. Quantised files hold their 2-D weights in Q8_0 and the rest (the
    // convolutions) in F16, as whisper.cpp's own quantiser leaves them.
    void tensor(const std::string& name, std::vector<std::int32_t> dims, Kind kind, Fill fill = Fill::Random) {
        // The dimension count alone does not decide: the convolution biases are 2-D too, but their
        // Kind::Float keeps them in F32.
        const bool quantised = kind == Kind::Weight && weights_ == WeightType::Q8_0 && dims.size() == 2;
        const std::int32_t type = kind == Kind::Float ? TYPE_F32 : quantised ? TYPE_Q8_0 : TYPE_F16;
        i32(static_cast<std::int32_t>(dims.size()));
        i32(static_cast<std::int32_t>(name.size()));
        i32(type);
        std::int64_t count = 1;
        for (std::int32_t d : dims) {
            i32(d);
            count *= d;
        }
        bytes(name);
        // Longer rows get smaller values, which keeps sums over a row moderate: a row of 64 draws
        // from ±0.125.
        const float bound = 1.0f / std::sqrt(static_cast<float>(dims[0]));
        if (quantised) {
            // Blocks of 32: a half-precision scale and 32 signed bytes, drawn directly.
            const std::uint16_t scale = to_half(bound / 127.0f);
            // A block takes 34 bytes. With the scale at bound / 127, the byte 127 stands for the
            // full bound, and the one scale serves every block of the tensor.
            std::vector<char> block(2 + Q8_0_BLOCK);
            std::memcpy(block.data(), &scale, 2);
            // The division leaves no remainder because write_random_whisper_model accepts only row
            // lengths that are multiples of 32 for this type.
            for (std::int64_t i = 0; i < count / Q8_0_BLOCK; ++i) {
                for (int j = 0; j < Q8_0_BLOCK; j += 4) {
                    // One 32-bit draw supplies four values, so a block costs eight draws.
                    const std::uint32_t r = random_();
                    for (int k = 0; k < 4; ++k) {
                        const auto byte =
                            static_cast<std::int8_t>(static_cast<std::int32_t>((r >> (8 * k)) & 0xff) - 128);
                        // The byte 0x00 gives -128, which is raised to -127 so that the range is
                        // symmetric; 0xff gives 127.
                        block[static_cast<size_t>(2 + j + k)] = static_cast<char>(std::max<std::int8_t>(byte, -127));
                    }
                }
                out_.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
            // `fill` has no effect on quantised tensors; the callers ask for ones and zeros only
            // with Kind::Float.
            return;
        }
        // The standard does not fix this distribution's algorithm, so the same seed may give other
        // values with another standard library.
        std::uniform_real_distribution<float> uniform(-bound, bound);
        for (std::int64_t i = 0; i < count; ++i) {
            const float value = fill == Fill::Ones ? 1.0f : fill == Fill::Zeros ? 0.0f : uniform(random_);
            if (type == TYPE_F16) {
                const std::uint16_t h = to_half(value);
                out_.write(reinterpret_cast<const char*>(&h), sizeof h);
            } else {
                f32(value);
            }
        }
    }

private:
    std::ofstream out_;
    std::mt19937 random_;
    WeightType weights_;
};

using Kind = Writer::Kind;
using Fill = Writer::Fill;

// A weight of one and a bias of zero make the learned scale and shift neutral, leaving the plain
// normalisation.
void layer_norm(Writer& w, const std::string& prefix, std::int32_t n) {
    w.tensor(prefix + ".weight", {n}, Kind::Float, Fill::Ones);
    w.tensor(prefix + ".bias", {n}, Kind::Float, Fill::Zeros);
}

// The key projection has no bias, as in Whisper's own architecture; the names must match those the
// loader looks up.
void attention(Writer& w, const std::string& prefix, std::int32_t n) {
    w.tensor(prefix + ".query.weight", {n, n}, Kind::Weight);
    w.tensor(prefix + ".query.bias", {n}, Kind::Float);
    w.tensor(prefix + ".key.weight", {n, n}, Kind::Weight);
    w.tensor(prefix + ".value.weight", {n, n}, Kind::Weight);
    w.tensor(prefix + ".value.bias", {n}, Kind::Float);
    w.tensor(prefix + ".out.weight", {n, n}, Kind::Weight);
    w.tensor(prefix + ".out.bias", {n}, Kind::Float);
}

// Only decoder blocks pass `cross`, which adds the attention over the encoder's output. The
// feed-forward part widens each state fourfold and narrows it again: 384 to 1536 to 384.
void block(Writer& w, const std::string& prefix, std::int32_t n, bool cross) {
    layer_norm(w, prefix + ".mlp_ln", n);
    w.tensor(prefix + ".mlp.0.weight", {n, 4 * n}, Kind::Weight);
    w.tensor(prefix + ".mlp.0.bias", {4 * n}, Kind::Float);
    w.tensor(prefix + ".mlp.2.weight", {4 * n, n}, Kind::Weight);
    w.tensor(prefix + ".mlp.2.bias", {n}, Kind::Float);
    layer_norm(w, prefix + ".attn_ln", n);
    attention(w, prefix + ".attn", n);
    if (cross) {
        layer_norm(w, prefix + ".cross_attn_ln", n);
        attention(w, prefix + ".cross_attn", n);
    }
}

}  // namespace

void write_random_whisper_model(const std::filesystem::path& file, const WhisperShape& shape, WeightType weights,
                                std::uint32_t seed, const std::vector<std::string>& vocabulary) {
    const auto valid = [](std::int32_t state, std::int32_t heads, std::int32_t layers) {
        // Q8_0 blocks hold 32 values: every row length is a multiple of 32 in real models.
        return state > 0 && heads > 0 && layers > 0 && state % heads == 0 && state <= 8192 && layers <= 256;
    };
    // Both widths must agree because the cross-attention matrices are written as n by n and take
    // the encoder's output as it is. The test comes before the Writer is made, so a refused shape
    // does not truncate an existing file.
    if (!valid(shape.audio_state, shape.audio_heads, shape.audio_layers) ||
        !valid(shape.text_state, shape.text_heads, shape.text_layers) || shape.audio_state != shape.text_state ||
        (weights == WeightType::Q8_0 && shape.text_state % Q8_0_BLOCK != 0)) {
        throw std::invalid_argument("not a Whisper model shape");
    }
    Writer w(file, seed, weights);
    w.u32(0x67676d6c);  // "ggml"
    const std::int32_t s = shape.audio_state;
    // The header's values carry no names; a reader knows them only by this order.
    for (std::int32_t value :
         {N_VOCAB, N_AUDIO_CTX, s, shape.audio_heads, shape.audio_layers, N_TEXT_CTX, shape.text_state,
          shape.text_heads, shape.text_layers, N_MELS, weights == WeightType::Q8_0 ? FTYPE_Q8_0 : FTYPE_F16}) {
        w.i32(value);
    }

    // Mel filterbank: triangular filters over the 201 FFT bins.
    w.i32(N_MELS);
    w.i32(N_FFT);
    for (int m = 0; m < N_MELS; ++m) {
        // The centres run from bin 1 to about 197.5 in steps of 2.49 bins, and each triangle
        // reaches two bins to either side. Band 0 weighs bins 0, 1 and 2 with 0.5, 1 and 0.5.
        const double centre = 1.0 + m * (N_FFT - 2.0) / N_MELS;
        for (int k = 0; k < N_FFT; ++k) w.f32(static_cast<float>(std::max(0.0, 1.0 - std::abs(k - centre) / 2.0)));
    }

    // Vocabulary: the text tokens; whisper.cpp adds the special ones. Token 220 is the blank " ",
    // which blank suppression looks up.
    w.i32(N_TEXT_TOKENS);
    static const char* syllables[] = {"ka", "ri", "mo", "to", "na", "se", "yu", "ha", "ne", "so", "ki", "ru"};
    for (std::int32_t i = 0; i < N_TEXT_TOKENS; ++i) {
        // A given vocabulary is repeated until the table is full. Otherwise the index at the end
        // makes each token distinct, and every third one starts a word: 0 is " kaka0", 13 is
        // "riri13".
        const std::string token = i == 220             ? " "
                                  : !vocabulary.empty() ? vocabulary[static_cast<size_t>(i) % vocabulary.size()]
                                                        : std::string(i % 3 == 0 ? " " : "") + syllables[i % 12] +
                                                              syllables[(i / 12) % 12] + std::to_string(i);
        // The length counts bytes, and no terminator follows the text.
        w.u32(static_cast<std::uint32_t>(token.size()));
        w.bytes(token);
    }

    w.tensor("encoder.positional_embedding", {s, N_AUDIO_CTX}, Kind::Float);
    // Kernel width first, then input and output channels: the first convolution takes the mel
    // bands, the second the model's states.
    w.tensor("encoder.conv1.weight", {3, N_MELS, s}, Kind::Weight);
    w.tensor("encoder.conv1.bias", {1, s}, Kind::Float);
    w.tensor("encoder.conv2.weight", {3, s, s}, Kind::Weight);
    w.tensor("encoder.conv2.bias", {1, s}, Kind::Float);
    layer_norm(w, "encoder.ln_post", s);
    for (std::int32_t i = 0; i < shape.audio_layers; ++i) block(w, "encoder.blocks." + std::to_string(i), s, false);

    const std::int32_t t = shape.text_state;
    w.tensor("decoder.positional_embedding", {t, N_TEXT_CTX}, Kind::Float);
    // There is a row for each of the 51865 ids of the header, 1608 more than the text tokens
    // written above, so the special tokens have embeddings as well.
    w.tensor("decoder.token_embedding.weight", {t, N_VOCAB}, Kind::Weight);
    layer_norm(w, "decoder.ln", t);
    for (std::int32_t i = 0; i < shape.text_layers; ++i) block(w, "decoder.blocks." + std::to_string(i), t, true);

    // This one test also covers a file that could not be opened, since nothing checks the stream
    // earlier.
    if (!w.ok()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace kesmira::speech

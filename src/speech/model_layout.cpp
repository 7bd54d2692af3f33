/*
 * Walks a model file from header to last tensor, reading the sizes and seeking over the contents,
 * so damage is reported without loading any weights. Each size is checked before it is used to
 * move on, because one wrong size would misplace everything read after it. Failures surface as
 * EngineRuntimeError.
 */
#include <ggml.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "speech/whisper_engine.h"

namespace kesmira::speech {

void check_model_layout(const std::filesystem::path& model_file) {
    // Builds the error without throwing it; the callers write the throw.
    auto damaged = [&](const std::string& why) {
        return EngineRuntimeError("the model file " + model_file.string() +
                                  " is damaged or not a whisper.cpp model (" + why + ")");
    };
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(model_file, ec);
    if (ec) throw EngineRuntimeError("cannot read the model file " + model_file.string() + ": " + ec.message());
    std::ifstream in(model_file, std::ios::binary);
    if (!in) throw EngineRuntimeError("cannot open the model file " + model_file.string());
    auto read_i32 = [&](const char* what) {
        std::int32_t value = 0;
        if (!in.read(reinterpret_cast<char*>(&value), sizeof value)) throw damaged(std::string("it ends inside the ") + what);
        return value;
    };
    auto skip = [&](std::uint64_t bytes, const char* what) {
        const auto at = static_cast<std::uint64_t>(in.tellg());
        // Seeking past the end need not fail by itself, so the bounds are checked first. Testing
        // bytes alone beforehand keeps at + bytes from wrapping.
        if (bytes > file_size || at + bytes > file_size) throw damaged(std::string("it ends inside the ") + what);
        in.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    };
    if (static_cast<std::uint32_t>(read_i32("header")) != 0x67676d6c) throw damaged("no ggml header");
    std::int32_t hparams[11];
    for (auto& value : hparams) value = read_i32("header");
    // The eleventh value is read to keep the position right but has no range check here.
    for (int i = 0; i < 10; ++i) {
        if (hparams[i] <= 0 || hparams[i] > 1000000) throw damaged("implausible model dimensions");
    }
    const std::int32_t n_mel = read_i32("mel filters"), n_fft = read_i32("mel filters");
    if (n_mel <= 0 || n_fft <= 0 || n_mel > 10000 || n_fft > 100000) throw damaged("implausible mel filters");
    // Widened before multiplying: 10000 × 100000 × 4 would overflow a signed 32-bit integer.
    skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4u, "mel filters");
    const std::int32_t n_vocab = read_i32("vocabulary");
    if (n_vocab < 0 || n_vocab > 1000000) throw damaged("implausible vocabulary size");
    for (std::int32_t i = 0; i < n_vocab; ++i) {
        const std::int32_t length = read_i32("vocabulary");
        if (length < 0 || length > 4096) throw damaged("implausible token length");
        skip(static_cast<std::uint64_t>(length), "vocabulary");
    }
    int tensors = 0;
    // Skips never pass the end, so the loop stops exactly there; stray trailing bytes are taken
    // for another tensor header and refused.
    while (static_cast<std::uint64_t>(in.tellg()) < file_size) {
        const std::int32_t n_dims = read_i32("tensor header"), name_length = read_i32("tensor header");
        const std::int32_t type = read_i32("tensor header");
        // The range test on type comes before the cast and lookup. A type of size zero would make
        // its weights count as no bytes.
        if (n_dims < 1 || n_dims > 4 || name_length < 1 || name_length > 1024 || type < 0 || type >= GGML_TYPE_COUNT ||
            ggml_type_size(static_cast<ggml_type>(type)) == 0) {
            throw damaged("implausible tensor header");
        }
        // Unused dimensions stay 1, so the product below holds for any n_dims.
        std::int64_t ne[4] = {1, 1, 1, 1};
        for (int d = 0; d < n_dims; ++d) {
            ne[d] = read_i32("tensor header");
            if (ne[d] <= 0) throw damaged("implausible tensor shape");
        }
        // A row is stored in whole blocks; with 32 elements to a block, a row of 100 is refused.
        if (ne[0] % ggml_blck_size(static_cast<ggml_type>(type)) != 0) throw damaged("implausible tensor shape");
        skip(static_cast<std::uint64_t>(name_length), "tensor header");
        // Four dimensions of up to 2^31 each overflow 64 bits: a wrapped size would pass the check.
        std::uint64_t bytes = ggml_row_size(static_cast<ggml_type>(type), ne[0]);
        for (int d = 1; d < 4; ++d) {
            if (__builtin_mul_overflow(bytes, static_cast<std::uint64_t>(ne[d]), &bytes)) {
                throw damaged("implausible tensor shape");
            }
        }
        // For 16-bit floats of shape 384 × 1500, a row is 768 bytes and the skip 1,152,000.
        skip(bytes, "weights (the file is cut off)");
        ++tensors;
    }
    // A file that ends right after its vocabulary never enters the loop and is caught here.
    if (tensors == 0) throw damaged("it holds no weights");
}

}  // namespace kesmira::speech

/*
 * Converts a Whisper checkpoint folder (JSON configuration, JSON vocabulary, safetensors weights)
 * into a single ggml model file for whisper.cpp. The constructor reads and checks everything
 * except the weight values: it fills the shape, the token list and an ordered list of tensor
 * mappings that point into the memory-mapped shards. Writing then walks that list, converting a
 * bounded chunk at a time, so the order in which mappings are added is the order in the output.
 * The result is built under a temporary name and takes the final name only after its layout has
 * been checked.
 */
#include "speech/whisper_checkpoint_importer.h"

#include <ggml.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "core/json_input.h"
#include "core/logging.h"
#include "core/text.h"
#include "speech/mel_filter_bank.h"
#include "speech/partial_file.h"
#include "speech/whisper_engine.h"

namespace fs = std::filesystem;

namespace kesmira::speech {
namespace {

constexpr const char* CONFIG_FILE = "config.json";
constexpr const char* VOCAB_FILE = "vocab.json";
constexpr const char* WEIGHTS_FILE = "model.safetensors";
constexpr const char* INDEX_FILE = "model.safetensors.index.json";
constexpr std::uintmax_t MAX_JSON_FILE_BYTES = 64ull * 1024 * 1024;
// whisper.cpp reads the filters for a 400-sample FFT: 201 bins.
constexpr int N_FFT = 400;
constexpr int SAMPLE_RATE_HZ = 16000;
// Rows converted at a time: bounds the buffers whatever the tensor's size.
constexpr std::int64_t CHUNK_ELEMENTS = 1 << 20;

// How a tensor is stored in the output. Whisper.cpp expects biases, norms and positional
// embeddings in F32, the convolutions in F16 and the matrices in the file's weight type.
enum class Storage { F32, F16, Weight };

// The size is checked before reading, so an oversized file is refused without being loaded into
// memory.
std::string read_small_file(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) throw CheckpointImportError("cannot read " + path.filename().string() + ": " + ec.message());
    if (size > MAX_JSON_FILE_BYTES) throw CheckpointImportError(path.filename().string() + " is implausibly large");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) throw CheckpointImportError("cannot read " + path.filename().string());
    return text.str();
}

nlohmann::json read_json(const fs::path& path) {
    try {
        return parse_json_input(read_small_file(path));
    } catch (const JsonInputError& e) {
        throw CheckpointImportError(path.filename().string() + " is not valid JSON (" + e.what() + ")");
    }
}

// Accepts a single path component only. Separators and the two dot names could lead out of the
// folder, and an embedded NUL would cut the name short once it reaches the system as a C string.
bool safe_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The range is tested in 64 bits before narrowing, so a large value cannot wrap into a plausible
// one. A float such as 384.0 is refused, as it is not a JSON integer. Callers pass a lower bound
// of at least 1, which lets later code divide by these values.
std::int32_t config_int(const nlohmann::json& config, const char* key, std::int32_t low, std::int32_t high) {
    const auto found = config.find(key);
    if (found == config.end() || !found->is_number_integer()) {
        throw CheckpointImportError(std::string("config.json lacks ") + key + ": not a Whisper checkpoint");
    }
    const auto value = found->get<std::int64_t>();
    if (value < low || value > high) throw CheckpointImportError(std::string("config.json has an implausible ") + key);
    return static_cast<std::int32_t>(value);
}

// GPT-2's table: printable Latin-1 bytes stand for themselves, the other 68 bytes for 256 + n in
// byte order.
const std::array<std::int32_t, 512>& code_point_to_byte() {
    // Built once, on first use; initialisation of a function-local static is thread-safe.
    static const auto table = [] {
        std::array<std::int32_t, 512> map{};
        // Marks code points that stand for no byte. The highest one used is 256 + 67 = 323, so the
        // rest of the 512 entries keep this value.
        map.fill(-1);
        int next = 0;
        for (int b = 0; b < 256; ++b) {
            // The bytes left out are 0 to 32, 127 to 160 and 173, which makes 33 + 34 + 1 = 68.
            // The space is byte 32 and the 33rd of them, so it is written as code point 256 + 32 =
            // 288.
            const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            map[static_cast<size_t>(printable ? b : 256 + next++)] = b;
        }
        return map;
    }();
    return table;
}

}  // namespace

// Undoes the vocabulary's printable spelling: code point 288 followed by "the" gives " the". The
// result is raw bytes and need not be valid UTF-8 by itself, since one character may be spread
// over several tokens: code point 233 becomes the lone byte 0xE9. Code points outside the table
// keep their UTF-8 form.
std::string decode_byte_level_token(const std::string& text) {
    std::string out;
    const auto& table = code_point_to_byte();
    for (const char32_t cp : utf8_to_code_points(text)) {
        if (cp < table.size() && table[cp] >= 0) {
            out += static_cast<char>(table[cp]);
        } else {
            out += utf8_encode(cp);
        }
    }
    return out;
}

// One output tensor: its name, shape and storage, and where its values come from. The pointers are
// borrowed from the shards, so the importer must keep those open until writing is done.
struct WhisperCheckpointImporter::Mapping {
    std::string ggml_name;
    const SafetensorsTensor* source = nullptr;
    const SafetensorsFile* file = nullptr;
    std::vector<std::int64_t> dims;  // fastest first, as whisper.cpp declares the tensor
    Storage storage = Storage::F32;
};

// Defined here because Mapping is a complete type only from this point on.
WhisperCheckpointImporter::~WhisperCheckpointImporter() = default;

// The steps depend on one another: the configuration gives the limits for token ids and the
// expected tensor shapes, and the shards must be open before any mapping can point into them.
// Every problem found here is reported before an output file is begun.
WhisperCheckpointImporter::WhisperCheckpointImporter(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw CheckpointImportError(folder.string() + " is not a folder");
    if (!fs::is_regular_file(folder / CONFIG_FILE, ec)) {
        throw CheckpointImportError(folder.string() + " is not a Whisper checkpoint: it has no config.json");
    }
    const auto config = read_json(folder / CONFIG_FILE);
    if (!config.is_object() || config.value("model_type", std::string()) != "whisper") {
        throw CheckpointImportError(folder.string() + " is not a Whisper checkpoint: config.json does not say model_type \"whisper\"");
    }
    shape_.n_state = config_int(config, "d_model", 32, 8192);
    shape_.n_vocab = config_int(config, "vocab_size", 51864, 60000);
    shape_.n_mels = config_int(config, "num_mel_bins", 1, 256);
    shape_.audio_ctx = config_int(config, "max_source_positions", 1, 100000);
    shape_.text_ctx = config_int(config, "max_target_positions", 1, 100000);
    shape_.audio_heads = config_int(config, "encoder_attention_heads", 1, 256);
    shape_.audio_layers = config_int(config, "encoder_layers", 1, 256);
    shape_.text_heads = config_int(config, "decoder_attention_heads", 1, 256);
    shape_.text_layers = config_int(config, "decoder_layers", 1, 256);
    // Each head works on an equal share of the state: 384 with 6 heads gives 64 each, while 384
    // with 5 would leave a remainder. The head counts are at least 1, so the remainder is defined.
    if (shape_.n_state % shape_.audio_heads != 0 || shape_.n_state % shape_.text_heads != 0) {
        throw CheckpointImportError("config.json: d_model does not split into the attention heads");
    }

    // Vocabulary: the text tokens by id, contiguous from 0; whisper.cpp's loader adds the special,
    // language and timestamp tokens above them itself.
    if (!fs::is_regular_file(folder / VOCAB_FILE, ec)) {
        throw CheckpointImportError(folder.string() + " has no vocab.json (the tokenizer's vocabulary)");
    }
    const auto vocab = read_json(folder / VOCAB_FILE);
    if (!vocab.is_object() || vocab.empty()) throw CheckpointImportError("vocab.json is not a token table");
    // Sized by the number of entries, so an id at or past that number reveals a gap: three tokens
    // with ids 0, 1 and 3 are refused, because 3 is not below 3. With duplicates refused too,
    // every slot ends up filled, which the unchecked dereference after the loop relies on.
    std::vector<std::optional<std::string>> by_id(vocab.size());
    for (const auto& [token, id] : vocab.items()) {
        if (!id.is_number_integer() || id.get<std::int64_t>() < 0) throw CheckpointImportError("vocab.json has a bad token id");
        const auto index = id.get<std::int64_t>();
        if (index >= static_cast<std::int64_t>(by_id.size()) || index >= shape_.n_vocab) {
            throw CheckpointImportError("vocab.json has token ids beyond its size or the model's vocabulary");
        }
        if (by_id[static_cast<size_t>(index)]) throw CheckpointImportError("vocab.json gives one id to two tokens");
        by_id[static_cast<size_t>(index)] = decode_byte_level_token(token);
    }
    for (auto& token : by_id) tokens_.push_back(std::move(*token));  // all set: ids are distinct and < size
    // Blank suppression looks up the single space; a vocabulary without it is no Whisper one.
    if (std::find(tokens_.begin(), tokens_.end(), " ") == tokens_.end()) {
        throw CheckpointImportError("vocab.json is not Whisper's byte-level vocabulary (no space token)");
    }

    // Weights: one file, or shards named by an index.
    std::vector<fs::path> shard_paths;
    // A single weights file takes precedence; the index is not looked at when both are present.
    if (fs::is_regular_file(folder / WEIGHTS_FILE, ec)) {
        shard_paths.push_back(folder / WEIGHTS_FILE);
    } else if (fs::is_regular_file(folder / INDEX_FILE, ec)) {
        const auto index = read_json(folder / INDEX_FILE);
        const auto map = index.is_object() ? index.find("weight_map") : index.end();
        if (!index.is_object() || map == index.end() || !map->is_object()) {
            throw CheckpointImportError("model.safetensors.index.json has no weight_map");
        }
        // The index names a shard once per tensor it holds. The set reduces that to one opening
        // per shard; opening one twice would trip the duplicate check below.
        std::set<std::string> names;
        for (const auto& [tensor, file] : map->items()) {
            if (!file.is_string() || !safe_file_name(file.get<std::string>()) || !file.get<std::string>().ends_with(".safetensors")) {
                throw CheckpointImportError("model.safetensors.index.json names a shard outside the folder");
            }
            names.insert(file.get<std::string>());
        }
        for (const auto& name : names) shard_paths.push_back(folder / name);
    } else {
        throw CheckpointImportError(folder.string() +
                                    " has no model.safetensors (only safetensors checkpoints can be imported)");
    }
    for (const auto& path : shard_paths) {
        try {
            shards_.push_back(std::make_unique<SafetensorsFile>(path));
        } catch (const SafetensorsError& e) {
            throw CheckpointImportError(e.what());
        }
        for (const auto& [name, tensor] : shards_.back()->tensors()) {
            // Names are stored without the optional prefix, so "model.encoder.conv1.weight" and
            // "encoder.conv1.weight" are the same key. A checkpoint holding both is refused rather
            // than one silently winning.
            const std::string key = name.starts_with("model.") ? name.substr(6) : name;
            if (!tensors_.emplace(key, Source{&tensor, shards_.back().get()}).second) throw CheckpointImportError("the tensor " + name + " is stored twice");
        }
    }

    const std::int64_t n = shape_.n_state;
    // Looks a tensor up, checks its shape and queues it for writing; no weight value is read yet.
    // Checkpoint tensors that no call asks for are left out of the output.
    auto add = [&](const std::string& ggml_name, const std::string& source, std::vector<std::int64_t> dims, Storage storage) {
        const auto found = tensors_.find(source);
        if (found == tensors_.end()) throw CheckpointImportError("the checkpoint lacks the tensor " + source);
        // The checkpoint writes the slowest dimension first; size-1 dimensions (the convolution
        // biases') do not count.
        const auto& shape = found->second.tensor->shape;
        // A convolution weight stored as [n, mels, 3] reverses to {3, mels, n}. For a bias, the
        // stored [n] and the wanted {1, n} both reduce to {n}. The comparison works on copies, so
        // the output still declares the size-1 dimension.
        std::vector<std::int64_t> have(shape.rbegin(), shape.rend()), want = dims;
        std::erase(have, 1);
        std::erase(want, 1);
        if (have != want) throw CheckpointImportError("the tensor " + source + " does not have the shape config.json implies");
        mappings_.push_back({ggml_name, found->second.tensor, found->second.file, std::move(dims), storage});
    };
    auto norm = [&](const std::string& to, const std::string& from) {
        add(to + ".weight", from + ".weight", {n}, Storage::F32);
        add(to + ".bias", from + ".bias", {n}, Storage::F32);
    };
    // Takes four square projection weights but only three biases: Whisper's key projection has
    // none, so asking for one would reject every checkpoint.
    auto attention = [&](const std::string& to, const std::string& from) {
        add(to + ".query.weight", from + ".q_proj.weight", {n, n}, Storage::Weight);
        add(to + ".query.bias", from + ".q_proj.bias", {n}, Storage::F32);
        add(to + ".key.weight", from + ".k_proj.weight", {n, n}, Storage::Weight);
        add(to + ".value.weight", from + ".v_proj.weight", {n, n}, Storage::Weight);
        add(to + ".value.bias", from + ".v_proj.bias", {n}, Storage::F32);
        add(to + ".out.weight", from + ".out_proj.weight", {n, n}, Storage::Weight);
        add(to + ".out.bias", from + ".out_proj.bias", {n}, Storage::F32);
    };
    // Maps one transformer layer; cross adds the decoder's attention over the encoder output.
    // Dimensions are fastest first, so the first feed-forward matrix, from n to 4n values, is {n,
    // 4n} here and [4n, n] in the checkpoint.
    auto block = [&](const std::string& to, const std::string& from, bool cross) {
        norm(to + ".mlp_ln", from + ".final_layer_norm");
        add(to + ".mlp.0.weight", from + ".fc1.weight", {n, 4 * n}, Storage::Weight);
        add(to + ".mlp.0.bias", from + ".fc1.bias", {4 * n}, Storage::F32);
        add(to + ".mlp.2.weight", from + ".fc2.weight", {4 * n, n}, Storage::Weight);
        add(to + ".mlp.2.bias", from + ".fc2.bias", {n}, Storage::F32);
        norm(to + ".attn_ln", from + ".self_attn_layer_norm");
        attention(to + ".attn", from + ".self_attn");
        if (cross) {
            norm(to + ".cross_attn_ln", from + ".encoder_attn_layer_norm");
            attention(to + ".cross_attn", from + ".encoder_attn");
        }
    };
    add("encoder.positional_embedding", "encoder.embed_positions.weight", {n, shape_.audio_ctx}, Storage::F32);
    add("encoder.conv1.weight", "encoder.conv1.weight", {3, shape_.n_mels, n}, Storage::F16);
    add("encoder.conv1.bias", "encoder.conv1.bias", {1, n}, Storage::F32);
    add("encoder.conv2.weight", "encoder.conv2.weight", {3, n, n}, Storage::F16);
    add("encoder.conv2.bias", "encoder.conv2.bias", {1, n}, Storage::F32);
    norm("encoder.ln_post", "encoder.layer_norm");
    for (int i = 0; i < shape_.audio_layers; ++i) {
        block("encoder.blocks." + std::to_string(i), "encoder.layers." + std::to_string(i), false);
    }
    add("decoder.positional_embedding", "decoder.embed_positions.weight", {n, shape_.text_ctx}, Storage::F32);
    // The row count is the configured vocabulary size, not the number of tokens in vocab.json,
    // which may be smaller because the special tokens are not required there.
    add("decoder.token_embedding.weight", "decoder.embed_tokens.weight", {n, shape_.n_vocab}, Storage::Weight);
    norm("decoder.ln", "decoder.layer_norm");
    for (int i = 0; i < shape_.text_layers; ++i) {
        block("decoder.blocks." + std::to_string(i), "decoder.layers." + std::to_string(i), true);
    }
    // Layers are numbered from 0, so with 4 configured layers the first surplus one would be
    // number 4. A missing layer already failed in its block call, whereas a surplus one would
    // otherwise be dropped in silence and give a different model.
    if (tensors_.count("encoder.layers." + std::to_string(shape_.audio_layers) + ".fc1.weight") != 0 ||
        tensors_.count("decoder.layers." + std::to_string(shape_.text_layers) + ".fc1.weight") != 0) {
        throw CheckpointImportError("the checkpoint has more layers than config.json says");
    }
}

// The file is a plain sequence without an index: magic, shape, mel filters, tokens, then the
// tensors. The reader finds each part only by having consumed the one before, so neither the order
// nor the width of any field can change on this side alone.
void WhisperCheckpointImporter::write(const fs::path& output, WeightType weights, const std::atomic<bool>* cancel) const {
    const bool quantise = weights == WeightType::Q8_0;
    // Q8_0 packs each row in blocks of 32 values, so a row must hold a whole number of them: 384
    // makes 12. Rows of the quantised matrices are n or 4n long, so testing n covers both.
    if (quantise && shape_.n_state % ggml_blck_size(GGML_TYPE_Q8_0) != 0) {
        throw CheckpointImportError("this model's width does not fit 8-bit blocks; import it as F16");
    }
    const ggml_type weight_type = quantise ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    // Given the output's own folder, so that the final rename does not have to cross filesystems.
    PartialFile partial(output.parent_path(), output.filename().string());
    bool ok = true;
    auto put = [&](const void* data, size_t bytes) {
        // The first failure sticks: later calls skip the write, and the flag is tested once after
        // the last tensor.
        ok = ok && partial.write(std::string_view(static_cast<const char*>(data), bytes));
    };
    // Writes the integer's bytes in the host's own order, with no conversion.
    auto put_i32 = [&](std::int32_t value) { put(&value, sizeof value); };

    put_i32(0x67676d6c);  // "ggml"
    // The quantisation format's version is packed above the file type, and the loader separates
    // the two again by division and remainder.
    const std::int32_t ftype = quantise ? GGML_FTYPE_MOSTLY_Q8_0 + GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR
                                        : GGML_FTYPE_MOSTLY_F16;
    // The order is fixed by the loader. The state width appears twice, for the encoder and for the
    // decoder, which a Whisper checkpoint gives as one d_model.
    for (std::int32_t value : {shape_.n_vocab, shape_.audio_ctx, shape_.n_state, shape_.audio_heads, shape_.audio_layers,
                               shape_.text_ctx, shape_.n_state, shape_.text_heads, shape_.text_layers, shape_.n_mels, ftype}) {
        put_i32(value);
    }
    // The filters are computed, not taken from the checkpoint. The two counts go first, so with 80
    // mel bands the reader expects 80 * 201 = 16080 floats.
    const auto filters = slaney_mel_filter_bank(shape_.n_mels, N_FFT, SAMPLE_RATE_HZ);
    put_i32(shape_.n_mels);
    put_i32(N_FFT / 2 + 1);
    put(filters.data(), filters.size() * sizeof(float));
    put_i32(static_cast<std::int32_t>(tokens_.size()));
    for (const auto& token : tokens_) {
        // A length prefix is needed, since a decoded token may contain any byte, a zero included.
        put_i32(static_cast<std::int32_t>(token.size()));
        put(token.data(), token.size());
    }

    // Kept outside the loop so that chunks and tensors reuse the same memory.
    std::vector<float> values;
    std::vector<std::uint16_t> halves;
    std::vector<std::uint8_t> packed;
    for (const auto& m : mappings_) {
        const ggml_type out_type = m.storage == Storage::F32 ? GGML_TYPE_F32
                                   : m.storage == Storage::F16 ? GGML_TYPE_F16
                                                               : weight_type;
        // Each tensor carries its own header: number of dimensions, name length, type, the
        // dimensions, then the name. The data follows at once.
        put_i32(static_cast<std::int32_t>(m.dims.size()));
        put_i32(static_cast<std::int32_t>(m.ggml_name.size()));
        put_i32(static_cast<std::int32_t>(out_type));
        for (auto d : m.dims) put_i32(static_cast<std::int32_t>(d));
        put(m.ggml_name.data(), m.ggml_name.size());

        // Chunks consist of whole rows because quantising works row by row. A matrix 1280 wide is
        // converted 1048576 / 1280 = 819 rows at a time. A bias declared as {1, 1280} counts as
        // 1280 rows of one value and fits in one chunk.
        const std::int64_t row = m.dims[0];
        const std::int64_t rows = m.source->elements() / row;
        const std::int64_t rows_per_chunk = std::max<std::int64_t>(1, CHUNK_ELEMENTS / row);
        const size_t in_size = m.source->dtype == TensorDtype::F32 ? 4 : 2;
        for (std::int64_t first = 0; first < rows; first += rows_per_chunk) {
            // Checked for each chunk, so a large tensor does not delay cancelling. The output name
            // is untouched at this point.
            if (cancel != nullptr && cancel->load()) throw TranscriptionCancelled();
            const std::int64_t count = std::min(rows_per_chunk, rows - first) * row;
            // Stays in bounds because the shard's reader matched the byte range to dtype and
            // shape, and the mapping's shape agrees with both.
            const auto in = m.source->data.subspan(static_cast<size_t>(first * row) * in_size, static_cast<size_t>(count) * in_size);
            // Read once: its pages can leave memory as soon as they are converted.
            struct Release {
                const SafetensorsFile* file;
                std::span<const std::byte> part;
                // As a destructor this also runs on the early continue below, and only after the
                // chunk's bytes have been used.
                ~Release() { file->done_with(part); }
            } release{m.file, in};
            if (out_type == GGML_TYPE_F16 && m.source->dtype == TensorDtype::F16) {
                put(in.data(), in.size());  // already what whisper.cpp reads
                continue;
            }
            values.resize(static_cast<size_t>(count));
            // Everything else passes through F32 as the common form, so each input dtype and each
            // output type needs just one conversion.
            if (m.source->dtype == TensorDtype::F32) {
                std::memcpy(values.data(), in.data(), in.size());
            } else {
                // Copied first: the map gives no alignment guarantee for 16-bit values.
                halves.resize(static_cast<size_t>(count));
                std::memcpy(halves.data(), in.data(), in.size());
                if (m.source->dtype == TensorDtype::F16) {
                    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(halves.data()), values.data(), count);
                } else {
                    ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(halves.data()), values.data(), count);
                }
            }
            if (out_type == GGML_TYPE_F32) {
                put(values.data(), values.size() * sizeof(float));
            } else if (out_type == GGML_TYPE_F16) {
                // The buffer may be reused as output, since any 16-bit input in it has already
                // been expanded into values.
                halves.resize(static_cast<size_t>(count));
                ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(halves.data()), count);
                put(halves.data(), halves.size() * sizeof(std::uint16_t));
            } else {
                // A Q8_0 block takes 34 bytes for 32 values, so a row of 384 needs 12 * 34 = 408
                // bytes instead of 1536 in F32.
                packed.resize(ggml_row_size(out_type, row) * static_cast<size_t>(count / row));
                const size_t written =
                    ggml_quantize_chunk(out_type, values.data(), packed.data(), 0, count / row, row, nullptr);
                put(packed.data(), written);
            }
        }
    }
    // Must come before the commit: a file cut short by a failed write should not get as far as the
    // layout check.
    if (!ok) throw CheckpointImportError("cannot write " + partial.path().string() + " (is the disk full?)");
    try {
        partial.commit(partial.path());  // flushed and closed; checked below before it takes the name
        check_model_layout(partial.path());
        // Reached only when the layout check has passed, so a model already stored under this name
        // stays in place until its replacement has proved readable. On any failure the handler
        // removes the temporary file.
        fs::rename(partial.path(), output);
    } catch (const std::exception& e) {
        fs::remove(partial.path(), ec);
        throw CheckpointImportError(std::string("cannot store the imported model: ") + e.what());
    }
    KLOG_INFO("WhisperCheckpointImporter: wrote {} ({} layers in the encoder, {} in the decoder, {})", output.string(),
              shape_.audio_layers, shape_.text_layers, quantise ? "q8_0" : "f16");
}

}  // namespace kesmira::speech

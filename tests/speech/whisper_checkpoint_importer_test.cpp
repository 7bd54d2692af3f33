/*
 * Builds small Whisper checkpoints in the Transformers format, imports them through
 * ImportedWhisperModels and checks the whisper.cpp files that come out, both by loading them in
 * the engine and by parsing them. write_checkpoint turns a FakeCheckpoint into files; the names
 * and shapes come from checkpoint_tensors and the contents from value_at, so a test can recompute
 * the elements that read_ggml hands back. checkpoint_folder keeps the written checkpoints for the
 * whole process, so a test that damages one has to work on a copy. Further tests cover refusals,
 * cancellation, naming rules, token decoding and the mel filters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "speech/imported_whisper_models.h"
#include "speech/mel_filter_bank.h"
#include "speech/whisper_checkpoint_importer.h"
#include "speech/whisper_engine.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::speech;
namespace fs = std::filesystem;

namespace {

// A Transformers Whisper checkpoint with small layers and real vocabulary sizes, written the way
// the Hub's files are: config.json, vocab.json and safetensors (one file, or shards + index).
struct FakeCheckpoint {
    // A multiple of 32, because q8_0 stores weights in blocks of 32: a row of 64 makes two blocks.
    // It must also divide evenly by heads, here 32 per head.
    int n_state = 64;
    int heads = 2;
    int encoder_layers = 2;
    int decoder_layers = 2;
    int mels = 80;
    // More than the 50257 entries write_checkpoint puts in vocab.json: the other 1608 ids have an
    // embedding row but no spelling there.
    int vocab = 51865;
    // F32, F16 or BF16; dtype_bytes counts two bytes for whatever is not F32.
    std::string dtype = "F32";
    // With 1 the weights go to a single model.safetensors; a larger number gives numbered files
    // and an index. The file names are padded for one digit, so keep it below 10.
    int shards = 1;
};

struct FakeTensor {
    std::string name;
    // Outermost dimension first, as safetensors has it. The whisper.cpp file lists the same
    // dimensions in reverse.
    std::vector<std::int64_t> shape;
};

// Lists the tensors under their Transformers names. Their order here is also the order of their
// data in the file, and it decides how they are spread over shards.
std::vector<FakeTensor> checkpoint_tensors(const FakeCheckpoint& s) {
    const std::int64_t n = s.n_state;
    std::vector<FakeTensor> t;
    auto linear = [&](const std::string& p, std::int64_t out, std::int64_t in, bool bias) {
        // A weight is stored as {out, in}: with n = 64, fc1 is {256, 64} and fc2 is {64, 256}.
        t.push_back({p + ".weight", {out, in}});
        if (bias) t.push_back({p + ".bias", {out}});
    };
    auto norm = [&](const std::string& p) {
        t.push_back({p + ".weight", {n}});
        t.push_back({p + ".bias", {n}});
    };
    auto layer = [&](const std::string& p, bool cross) {
        // Decoder layers have a second attention block that looks at the encoder's output; encoder
        // layers have self-attention alone.
        for (const std::string& a : cross ? std::vector<std::string>{"self_attn", "encoder_attn"} : std::vector<std::string>{"self_attn"}) {
            linear(p + "." + a + ".q_proj", n, n, true);
            // Whisper's key projection has no bias, so the importer must not expect one.
            linear(p + "." + a + ".k_proj", n, n, false);
            linear(p + "." + a + ".v_proj", n, n, true);
            linear(p + "." + a + ".out_proj", n, n, true);
            norm(p + "." + a + "_layer_norm");
        }
        linear(p + ".fc1", 4 * n, n, true);
        linear(p + ".fc2", n, 4 * n, true);
        norm(p + ".final_layer_norm");
    };
    t.push_back({"model.encoder.conv1.weight", {n, s.mels, 3}});
    t.push_back({"model.encoder.conv1.bias", {n}});
    t.push_back({"model.encoder.conv2.weight", {n, n, 3}});
    t.push_back({"model.encoder.conv2.bias", {n}});
    // The 1500 positions here and the 448 of the decoder have to agree with max_source_positions
    // and max_target_positions in write_checkpoint's config.json.
    t.push_back({"model.encoder.embed_positions.weight", {1500, n}});
    norm("model.encoder.layer_norm");
    for (int i = 0; i < s.encoder_layers; ++i) layer("model.encoder.layers." + std::to_string(i), false);
    t.push_back({"model.decoder.embed_tokens.weight", {s.vocab, n}});
    t.push_back({"model.decoder.embed_positions.weight", {448, n}});
    norm("model.decoder.layer_norm");
    for (int i = 0; i < s.decoder_layers; ++i) layer("model.decoder.layers." + std::to_string(i), true);
    return t;
}

std::size_t dtype_bytes(const std::string& dtype) { return dtype == "F32" ? 4 : 2; }

// Values: element i of every tensor is (i % 17 - 8) / 16, exact in all three dtypes.
float value_at(std::int64_t i) { return static_cast<float>(i % 17 - 8) / 16.0f; }

// Returns the bytes in the machine's own order, which is what the format wants on a little-endian
// host.
std::string encode(float v, const std::string& dtype) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    if (dtype == "F32") return std::string(reinterpret_cast<const char*>(&bits), 4);
    std::uint16_t half;
    if (dtype == "BF16") {
        // BF16 is the upper half of an F32. Nothing is lost, since these values need no more than
        // two fraction bits.
        half = static_cast<std::uint16_t>(bits >> 16);
    } else if (v == 0.0f) {
        // Zero has an exponent field of 0, and subtracting 112 from that would wrap around.
        half = 0;
    } else {  // F16 of the exact values above: sign, exponent rebased from 127 to 15, top mantissa bits
        // For -0.5 the F32 bits are 0xBF000000: the sign gives 0x8000, the exponent 126 - 112 = 14
        // gives 0x3800 and the fraction is 0, so the half is 0xB800.
        half = static_cast<std::uint16_t>(((bits >> 16) & 0x8000u) | ((((bits >> 23) & 0xff) - 112) << 10) |
                                          ((bits >> 13) & 0x3ffu));
    }
    return std::string(reinterpret_cast<const char*>(&half), 2);
}

void write_safetensors(const fs::path& file, const std::vector<FakeTensor>& tensors, const std::string& dtype) {
    // The ordered variant keeps the header's entries in the order their data is written.
    nlohmann::ordered_json header;
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    for (const auto& t : tensors) {
        std::int64_t count = 1;
        for (auto d : t.shape) count *= d;
        const auto begin = data.size();
        data.reserve(data.size() + static_cast<size_t>(count) * dtype_bytes(dtype));
        for (std::int64_t i = 0; i < count; ++i) data += encode(value_at(i), dtype);
        // Offsets are a begin and an end counted from the start of the data, not of the file. In
        // an unsharded F32 checkpoint conv1.weight has 64 * 80 * 3 = 15360 elements and gets {0,
        // 61440}; its bias follows with {61440, 61696}.
        header[t.name] = {{"dtype", dtype}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
    }
    const std::string text = header.dump();
    // The file opens with the header's length in bytes as a 64-bit number, then the JSON, then the
    // data without gaps.
    const std::uint64_t length = text.size();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&length), 8);
    out << text << data;
}

void write_checkpoint(const fs::path& folder, const FakeCheckpoint& s) {
    fs::create_directories(folder);
    test::write_file(folder / "config.json",
                     nlohmann::json{{"model_type", "whisper"},
                                    {"architectures", {"WhisperForConditionalGeneration"}},
                                    {"d_model", s.n_state},
                                    {"encoder_layers", s.encoder_layers},
                                    {"decoder_layers", s.decoder_layers},
                                    {"encoder_attention_heads", s.heads},
                                    {"decoder_attention_heads", s.heads},
                                    {"num_mel_bins", s.mels},
                                    {"vocab_size", s.vocab},
                                    {"max_source_positions", 1500},
                                    {"max_target_positions", 448}}
                         .dump());
    // GPT-2's byte-level spelling: "Ġ" is the space byte.
    nlohmann::json vocab;
    // Every spelling has to be different, because it is the key of a JSON object and a repeated
    // one would replace the earlier id. Id 7 becomes "Ġw7".
    for (int i = 0; i < 50257; ++i) vocab[i == 220 ? "Ġ" : i == 50256 ? "<|endoftext|>" : "Ġw" + std::to_string(i)] = i;
    test::write_file(folder / "vocab.json", vocab.dump());
    const auto tensors = checkpoint_tensors(s);
    if (s.shards == 1) {
        write_safetensors(folder / "model.safetensors", tensors, s.dtype);
        return;
    }
    nlohmann::json map;
    for (int shard = 0; shard < s.shards; ++shard) {
        const std::string name = "model-0000" + std::to_string(shard + 1) + "-of-0000" + std::to_string(s.shards) + ".safetensors";
        std::vector<FakeTensor> part;
        // Tensors are dealt out in turn: with three shards the first takes 0, 3, 6 and so on.
        // conv1.weight and conv1.bias thus land in different files, and the importer has to follow
        // the weight map to find both.
        for (size_t i = static_cast<size_t>(shard); i < tensors.size(); i += static_cast<size_t>(s.shards)) {
            part.push_back(tensors[i]);
            map[tensors[i].name] = name;
        }
        write_safetensors(folder / name, part, s.dtype);
    }
    test::write_file(folder / "model.safetensors.index.json", nlohmann::json{{"metadata", {}}, {"weight_map", map}}.dump());
}

// The parts of a whisper.cpp model file the checks need, read by its published layout.
struct GgmlFile {
    // The eleven header numbers in file order. The tests use index 0 for the vocabulary size, 4
    // and 8 for the encoder and decoder layers and 9 for the mel bands.
    std::vector<std::int32_t> hparams;
    std::int32_t filter_rows = 0, filter_bins = 0, tokens = 0;
    struct Tensor {
        // 0 is F32 and 1 is F16; read_ggml sizes other types as q8_0, whose number is 8.
        std::int32_t type;
        // Innermost dimension first, so the embedding that the checkpoint calls {vocab, n_state}
        // appears as {n_state, vocab}.
        std::vector<std::int32_t> dims;
        std::string data;
    };
    std::map<std::string, Tensor> tensors;
};

// A single cursor walks the file from front to back, through header, filters, tokens and then
// tensor records until the bytes run out. One wrong size shifts all that follows, so a layout
// mistake tends to surface as a missing tensor name.
GgmlFile read_ggml(const fs::path& file) {
    const std::string bytes = test::read_file(file);
    size_t at = 0;
    auto i32 = [&] {
        std::int32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        at += 4;
        return v;
    };
    GgmlFile out;
    EXPECT_EQ(static_cast<std::uint32_t>(i32()), 0x67676d6cu);
    for (int i = 0; i < 11; ++i) out.hparams.push_back(i32());
    out.filter_rows = i32();
    out.filter_bins = i32();
    // Skips the filter values, four bytes each: 80 * 201 * 4 = 64320 bytes for 80 bands.
    at += static_cast<size_t>(out.filter_rows) * static_cast<size_t>(out.filter_bins) * 4;
    out.tokens = i32();
    // The right side of += is evaluated first since C++17, so the cursor has already passed the
    // length when the length is added. From 100 with a token of 5 bytes, i32() moves it to 104 and
    // the sum is 109.
    for (int i = 0; i < out.tokens; ++i) at += static_cast<size_t>(i32());
    while (at < bytes.size()) {
        // Declarators in one declaration are evaluated from left to right, which keeps the three
        // reads in file order. Arguments of a function call would give no such promise.
        const auto dims = i32(), name_length = i32(), type = i32();
        GgmlFile::Tensor t{type, {}, {}};
        std::int64_t count = 1;
        for (int d = 0; d < dims; ++d) {
            t.dims.push_back(i32());
            count *= t.dims.back();
        }
        const std::string name = bytes.substr(at, static_cast<size_t>(name_length));
        at += static_cast<size_t>(name_length);
        // The tensor's byte size is not stored and has to be derived. A 64 x 64 matrix has 4096
        // elements: 16384 bytes as F32, 8192 as F16 and 4096 / 32 * 34 = 4352 as q8_0.
        const size_t size = type == 0 ? static_cast<size_t>(count) * 4
                            : type == 1 ? static_cast<size_t>(count) * 2
                                        : static_cast<size_t>(count) / 32 * 34;  // q8_0: a half scale + 32 bytes
        t.data = bytes.substr(at, size);
        at += size;
        out.tensors[name] = std::move(t);
    }
    return out;
}

// The key alone decides whether a folder is reused: a second call with the same key gets the first
// folder, whatever description it passes. The returned reference stays valid because a std::map
// does not move its elements when others are added.
const fs::path& checkpoint_folder(const FakeCheckpoint& checkpoint, const std::string& key) {
    static test::TempDir root;
    static std::map<std::string, fs::path> made;
    auto& path = made[key];
    if (path.empty()) {
        // The Japanese name and the space make each import read from a path that is not plain
        // ASCII.
        path = root / ("チェックポイント " + key);
        write_checkpoint(path, checkpoint);
    }
    return path;
}

const fs::path& plain_checkpoint() { return checkpoint_folder({}, "plain"); }

}  // namespace

TEST(WhisperCheckpointImport, EveryShapeAndDtypeLoadsInWhisperCpp) {
    struct Case {
        // Both the trace label and the key for checkpoint_folder, so two cases must not share a
        // text.
        const char* what;
        FakeCheckpoint checkpoint;
    };
    const std::vector<Case> cases = {
        {"80 mels, 51865 tokens, F32", {}},
        {"128 mels, 51866 tokens, decoder shallower than the encoder, F16",
         {.encoder_layers = 4, .decoder_layers = 1, .mels = 128, .vocab = 51866, .dtype = "F16"}},
        {"BF16 in three shards", {.dtype = "BF16", .shards = 3}},
    };
    const auto backend = make_whisper_cpp_backend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto folder = checkpoint_folder(c.checkpoint, c.what);
        for (const auto weights : {WeightType::F16, WeightType::Q8_0}) {
            // A new cache for each weight type, otherwise the count of one import below would not
            // hold.
            test::TempDir cache;
            ImportedWhisperModels imported(cache / "キャッシュ その他");
            const auto file = imported.import_folder(folder, "モデル_試し", weights);
            EXPECT_EQ(imported.list().size(), 1u);
            EXPECT_NO_THROW(backend->load(file, Device::Cpu, ComputeType::Int8));

            const auto model = read_ggml(file);
            EXPECT_EQ(model.hparams[0], c.checkpoint.vocab);
            EXPECT_EQ(model.hparams[4], c.checkpoint.encoder_layers);
            EXPECT_EQ(model.hparams[8], c.checkpoint.decoder_layers);
            EXPECT_EQ(model.hparams[9], c.checkpoint.mels);
            EXPECT_EQ(model.filter_rows, c.checkpoint.mels);
            EXPECT_EQ(model.filter_bins, 201);
            EXPECT_EQ(model.tokens, 50257);
            // Norms stay exact F32 whatever the source dtype; matrices are F16 or 8-bit.
            const auto& norm = model.tensors.at("encoder.ln_post.weight");
            // Must stop the test on a mismatch, because the loop below reads four bytes per
            // element.
            ASSERT_EQ(norm.type, 0);
            for (int i = 0; i < c.checkpoint.n_state; ++i) {
                float v;
                std::memcpy(&v, norm.data.data() + 4 * i, 4);
                // Exact comparison is right here, as value_at yields numbers that all three source
                // types hold without rounding.
                ASSERT_EQ(v, value_at(i)) << i;
            }
            const auto& query = model.tensors.at("decoder.blocks.0.cross_attn.query.weight");
            EXPECT_EQ(query.type, weights == WeightType::F16 ? 1 : 8);
            // The convolution kernels are F16 even when the import asks for 8-bit weights.
            EXPECT_EQ(model.tensors.at("encoder.conv1.weight").type, 1);
            // A one-dimensional bias of 64 in the checkpoint has to gain a leading dimension of 1
            // in the file.
            EXPECT_EQ(model.tensors.at("encoder.conv1.bias").dims, (std::vector<std::int32_t>{1, c.checkpoint.n_state}));
            EXPECT_EQ(model.tensors.at("decoder.token_embedding.weight").dims,
                      (std::vector<std::int32_t>{c.checkpoint.n_state, c.checkpoint.vocab}));
            if (weights == WeightType::F16) {
                std::string expected;
                // The expected bytes are the same for every source type, because the conversion
                // loses nothing. They also pin the element order, which the shape of a square
                // matrix cannot show.
                for (int i = 0; i < c.checkpoint.n_state * c.checkpoint.n_state; ++i) expected += encode(value_at(i), "F16");
                EXPECT_EQ(query.data, expected);
            }
        }
    }
}

TEST(WhisperCheckpointImport, RefusesWhatIsNoUsableCheckpointAndLeavesNothing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        const char* error;
    };
    // Takes the file apart into length, header and data, lets the caller change the header and
    // writes it back with the new length. Plain json sorts the names, which does not matter
    // because each entry carries its own offsets.
    auto rewrite_header = [](const fs::path& folder, const std::function<void(nlohmann::json&)>& change) {
        auto bytes = test::read_file(folder / "model.safetensors");
        std::uint64_t length;
        std::memcpy(&length, bytes.data(), 8);
        auto header = nlohmann::json::parse(bytes.substr(8, length));
        change(header);
        // Offsets count from the header's end: the data needs no moving.
        const auto text = header.dump();
        const std::uint64_t new_length = text.size();
        test::write_file(folder / "model.safetensors",
                         std::string(reinterpret_cast<const char*>(&new_length), 8) + text + bytes.substr(8 + length));
    };
    const std::vector<Case> cases = {
        {"no config.json", [](const fs::path& f) { fs::remove(f / "config.json"); }, "no config.json"},
        {"another kind of model",
         [](const fs::path& f) {
             test::write_file(f / "config.json", R"({"model_type": "bert", "hidden_size": 768})");
         },
         "not a Whisper checkpoint"},
        {"no vocabulary", [](const fs::path& f) { fs::remove(f / "vocab.json"); }, "no vocab.json"},
        {"PyTorch weights only",
         [](const fs::path& f) { fs::rename(f / "model.safetensors", f / "pytorch_model.bin"); }, "no model.safetensors"},
        {"truncated safetensors",
         [](const fs::path& f) { fs::resize_file(f / "model.safetensors", fs::file_size(f / "model.safetensors") / 2); },
         "cut off"},
        {"header length beyond the file",
         [](const fs::path& f) { fs::resize_file(f / "model.safetensors", 100); }, "exceeds the file"},
        {"wrong dtype",
         [&](const fs::path& f) {
             // I32 also takes four bytes per element, so the sizes still add up and the type
             // itself is the sole ground for refusal.
             rewrite_header(f, [](nlohmann::json& h) { h["model.encoder.conv1.bias"]["dtype"] = "I32"; });
         },
         "unsupported dtype I32"},
        {"header lies about a tensor's size",
         [&](const fs::path& f) {
             // 65 elements of F32 would take 260 bytes, while the offsets still span 256.
             rewrite_header(f, [](nlohmann::json& h) { h["model.encoder.conv1.bias"]["shape"] = {65}; });
         },
         "does not match its dtype and shape"},
        {"offsets past the end",
         [&](const fs::path& f) {
             rewrite_header(f, [](nlohmann::json& h) {
                 // The range still spans the 256 bytes that 64 F32 values need, so the size check
                 // passes and the file's end has to be what stops it. The operand is 64 bits wide
                 // because a shift by 40 would not fit in an int.
                 h["model.decoder.layer_norm.bias"]["data_offsets"] = {std::uint64_t{1} << 40, (std::uint64_t{1} << 40) + 256};
             });
         },
         "beyond the end of the file"},
        {"a tensor missing",
         [&](const fs::path& f) {
             rewrite_header(f, [](nlohmann::json& h) {
                 // The data stays in the file under another name, so the lookup by name is what
                 // fails.
                 h["model.decoder.layers.1.fc2.bias.renamed"] = h["model.decoder.layers.1.fc2.bias"];
                 h.erase("model.decoder.layers.1.fc2.bias");
             });
         },
         "lacks the tensor decoder.layers.1.fc2.bias"},
        {"config disagrees with the weights",
         [](const fs::path& f) {
             auto config = nlohmann::json::parse(test::read_file(f / "config.json"));
             // The written conv1.weight is {64, 80, 3}, so 128 bands contradict it.
             config["num_mel_bins"] = 128;
             test::write_file(f / "config.json", config.dump());
         },
         "does not have the shape config.json implies"},
        {"vocabulary that is not byte-level BPE",
         [](const fs::path& f) { test::write_file(f / "vocab.json", R"({"a": 0, "b": 1})"); }, "no space token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto folder = dir / "checkpoint";
        // Each case damages its own copy; the plain checkpoint is shared with other tests.
        fs::copy(plain_checkpoint(), folder, fs::copy_options::recursive);
        c.damage(folder);
        const auto cache = dir / "cache";
        ImportedWhisperModels imported(cache);
        try {
            imported.import_folder(folder, "broken");
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "imported";
        } catch (const CheckpointImportError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_TRUE(imported.list().empty());
        // fs::is_empty throws for a path that does not exist, so existence is asked first; an
        // early refusal may come before the folder is created.
        EXPECT_TRUE(!fs::exists(imported.folder()) || fs::is_empty(imported.folder()));
    }
}

TEST(WhisperCheckpointImport, CancelledImportLeavesNothingAndAnOlderImportStands) {
    test::TempDir cache;
    ImportedWhisperModels imported(cache.path());
    const auto first = imported.import_folder(plain_checkpoint(), "tiny", WeightType::F16);
    const auto before = test::read_file(first);
    // Already set when the import starts, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    // The same name with another weight type: a cancelled import must not replace the model that
    // is already there.
    EXPECT_THROW(imported.import_folder(plain_checkpoint(), "tiny", WeightType::Q8_0, &cancel), TranscriptionCancelled);
    EXPECT_THROW(imported.import_folder(plain_checkpoint(), "other", WeightType::Q8_0, &cancel), TranscriptionCancelled);
    EXPECT_EQ(test::read_file(first), before);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(imported.folder())) left.push_back(entry.path().filename().string());
    // The exact list also rules out temporary files and anything under the name "other".
    EXPECT_EQ(left, std::vector<std::string>{"tiny.bin"});
}

TEST(WhisperCheckpointImport, ModelNamesAndRepositoryIds) {
    EXPECT_TRUE(ImportedWhisperModels::valid_name("kotoba-whisper-v2.0"));
    EXPECT_TRUE(ImportedWhisperModels::valid_name("日本語_small"));
    // A name becomes a file name, as in "tiny.bin", so separators of either kind and leading dots
    // are refused. Letters outside ASCII are allowed.
    for (const char* bad : {"", "../x", "a/b", ".hidden", "two words", "a\\b"}) {
        EXPECT_FALSE(ImportedWhisperModels::valid_name(bad)) << bad;
    }
    EXPECT_TRUE(ImportedWhisperModels::looks_like_repo_id("openai/whisper-small"));
    // An id is exactly two parts around one slash, neither of them empty or a dot path.
    for (const char* bad : {"whisper-small", "a/b/c", "../x", "/abs", "org/", "org/.."}) {
        EXPECT_FALSE(ImportedWhisperModels::looks_like_repo_id(bad)) << bad;
    }
    EXPECT_EQ(ImportedWhisperModels::default_name("openai/whisper-large-v3-turbo"), "whisper-large-v3-turbo");
    // The trailing slash is ignored and a run of unsuitable characters becomes one hyphen: " ("
    // turns into "-", while the ")" at the end leaves nothing.
    EXPECT_EQ(ImportedWhisperModels::default_name("/data/models/my whisper (v2)/"), "my-whisper-v2");
    EXPECT_EQ(ImportedWhisperModels::default_name("/data/その他 モデル"), "その他-モデル");
}

TEST(WhisperCheckpointImport, ByteLevelTokensBecomeTheirBytes) {
    // In GPT-2's spelling printable ASCII stands for itself, while a byte without a visible form
    // is moved up from U+0100: byte 0 is Ā, byte 10 is Ċ and byte 32 is Ġ. The zero byte needs the
    // sized constructor, as a literal would end before it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Ġthe", " the"},
        {"ĊĊ", "\n\n"},
        {"Ã©", "\xc3\xa9"},  // é, spelled as its two UTF-8 bytes
        {"ãģĵ", "\xe3\x81\x93"},  // the first three bytes of こ
        {"Ā", std::string(1, '\0')},
        {"<|endoftext|>", "<|endoftext|>"},
    };
    for (const auto& [spelled, bytes] : cases) EXPECT_EQ(decode_byte_level_token(spelled), bytes) << spelled;
}

TEST(MelFilterBank, MatchesWhispersSlaneyFilters) {
    for (const int mels : {80, 128}) {
        SCOPED_TRACE(mels);
        const auto filters = slaney_mel_filter_bank(mels);
        // 201 is the number of frequency bins of a 400-point transform, 400 / 2 + 1, stored row by
        // row for each band.
        ASSERT_EQ(filters.size(), static_cast<size_t>(mels) * 201);
        int previous_peak = -1;
        for (int m = 0; m < mels; ++m) {
            const float* row = filters.data() + static_cast<size_t>(m) * 201;
            const auto peak = static_cast<int>(std::max_element(row, row + 201) - row);
            // Neighbouring bands may share a peak. With 128 bands the lowest centres lie about 23
            // Hz apart, but the bins are 16000 / 400 = 40 Hz apart.
            EXPECT_GE(peak, previous_peak);
            previous_peak = peak;
            // One triangle: rising to its peak, then falling.
            for (int k = 1; k <= peak; ++k) EXPECT_GE(row[k], row[k - 1]);
            for (int k = peak + 1; k < 201; ++k) EXPECT_LE(row[k], row[k - 1]);
            EXPECT_GT(row[peak], 0.0f);
        }
    }
    // Values of Whisper's own 80-band bank (librosa.filters.mel(sr=16000, n_fft=400, n_mels=80)).
    const auto filters = slaney_mel_filter_bank(80);
    // The first triangle runs from 0 to about 74.5 Hz with its peak near 37.2. Bin 1 at 40 Hz lies
    // just past the peak, bin 0 on the left edge and bin 2 at 80 Hz beyond the right one, which is
    // why both neighbours are exactly zero.
    EXPECT_NEAR(filters[1], 0.02486259f, 1e-6);
    EXPECT_EQ(filters[0], 0.0f);
    EXPECT_EQ(filters[2], 0.0f);
    EXPECT_THROW(slaney_mel_filter_bank(0), std::invalid_argument);
}

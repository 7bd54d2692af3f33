#pragma once
// Turns a Transformers Whisper checkpoint (config.json, vocab.json, model.safetensors or a
// sharded model.safetensors.index.json) into a whisper.cpp model file. Everything in the folder
// is outside input: the configuration, the vocabulary and every tensor's shape are checked
// before anything is written, and the output appears under its name only when complete.
// Const use is thread-safe; the weights are read in place from memory maps.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/random_whisper_model.h"
#include "speech/safetensors_file.h"

namespace kesmira::speech {

// The folder is not an importable Whisper checkpoint, or the output could not be written.
// what() is English, for logs and the command line.
class CheckpointImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CheckpointShape {
    std::int32_t n_vocab = 0;
    std::int32_t n_mels = 0;
    std::int32_t n_state = 0;
    std::int32_t audio_ctx = 0;
    std::int32_t audio_heads = 0;
    std::int32_t audio_layers = 0;
    std::int32_t text_ctx = 0;
    std::int32_t text_heads = 0;
    std::int32_t text_layers = 0;
};

class WhisperCheckpointImporter {
public:
    // Reads and checks the folder. Throws CheckpointImportError naming what is missing or wrong.
    explicit WhisperCheckpointImporter(const std::filesystem::path& folder);
    ~WhisperCheckpointImporter();

    const CheckpointShape& shape() const { return shape_; }

    // Writes the model to `output` (through a temporary file beside it, renamed when complete).
    // F16 keeps the weight matrices in half precision; Q8_0 quantises them with ggml's own
    // quantiser. Throws CheckpointImportError, or TranscriptionCancelled when *cancel turns true.
    void write(const std::filesystem::path& output, WeightType weights,
               const std::atomic<bool>* cancel = nullptr) const;

private:
    struct Mapping;
    std::vector<std::unique_ptr<SafetensorsFile>> shards_;
    struct Source {
        const SafetensorsTensor* tensor;
        const SafetensorsFile* file;
    };
    std::map<std::string, Source> tensors_;  // without a leading "model."
    std::vector<Mapping> mappings_;
    std::vector<std::string> tokens_;  // by id, as bytes
    CheckpointShape shape_;
};

// GPT-2's byte-level BPE writes each byte as one printable code point; this undoes it for one
// vocabulary entry (UTF-8 in, the token's bytes out). Code points outside the mapping (special
// tokens) are kept as their UTF-8 bytes.
std::string decode_byte_level_token(const std::string& text);

}  // namespace kesmira::speech

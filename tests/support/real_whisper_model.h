#pragma once
// The real openai/whisper-tiny, for tests whose outcome depends on trained weights (words,
// language, timestamps). Fetched from the Hub once, through the program's own client, and
// imported by the program's own importer into a cache kept between runs:
// $KESMIRA_TEST_MODEL_CACHE, else ~/.cache/kesmira-tests (set at process start, so a test that
// moves HOME does not move it). Thread- and process-safe: the first caller fetches, the rest wait.
#include <filesystem>

namespace kesmira::test {

// The Whisper cache folder that holds it: a WhisperTranscriber with this cache_dir loads "tiny"
// offline. Throws std::runtime_error when the model cannot be had.
std::filesystem::path real_model_cache_dir();
// The imported whisper.cpp file (q8_0, as the program keeps it).
std::filesystem::path real_tiny_model();
// The Transformers checkpoint folder it came from (config.json, vocab.json, model.safetensors).
std::filesystem::path real_tiny_checkpoint();

}  // namespace kesmira::test

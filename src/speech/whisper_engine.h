#pragma once
// The speech-recognition engine behind WhisperTranscriber, as an interface so the load fallbacks
// can be exercised without a GPU. The real implementation wraps whisper.cpp.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesmira::speech {

// The engine failed while loading or running (the message says why).
class EngineRuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine was asked for something it does not know (a model name, a language).
class EngineInvalidArgument : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A run stopped because the caller's cancel flag was set.
class TranscriptionCancelled : public std::runtime_error {
public:
    TranscriptionCancelled() : std::runtime_error("transcription cancelled") {}
};

enum class Device { Cpu, Cuda };
// "int8_float16": 8-bit weights with 16-bit arithmetic (flash attention on); "int8": plain 8-bit.
enum class ComputeType { Int8Float16, Int8 };

const char* device_name(Device device);
const char* compute_type_name(ComputeType type);

struct EngineSegment {
    double start_s = 0.0;
    double end_s = 0.0;
    std::string text;  // raw, as the engine gives it
};

struct DecodeOptions {
    int beam_size = 5;
    std::optional<std::string> language;  // none: detect
    int threads = 0;                       // 0: one per physical core
    // Tests and benchmarks may turn off the temperature fallback (decode once at temperature 0).
    bool temperature_fallback = true;
    // Encoder frames to run (50 a second of audio); 0: the whole 30 s window. A short clip needs
    // far fewer, which is most of the cost of a live utterance.
    int audio_ctx = 0;
    bool greedy = false;         // one candidate instead of the beam
    bool no_timestamps = false;  // text only, one segment
    // Ends a decode after this many text tokens, as one segment (0: no limit). Bounds the work of
    // a model that never says it is done (the random-weight models of the benchmarks).
    int max_tokens = 0;
    // What was said just before, as context for the decoder (Whisper's prompt): a clip cut from
    // running speech is then read as its continuation, in the same script and wording.
    std::string prompt;
    // The user's glossary terms, most useful first: they lead the prompt, as many as fit in half
    // of it (all of it without earlier text), so the decoder knows how the company spells them.
    std::vector<std::string> vocabulary;
};

struct DecodeOutput {
    std::string language;  // detected or given
};

class WhisperModel {
public:
    virtual ~WhisperModel() = default;
    // Runs on 16 kHz mono samples; calls on_segment for each new segment in time order.
    // Throws TranscriptionCancelled when *cancel becomes true, EngineRuntimeError on failure.
    virtual DecodeOutput run(const std::vector<float>& samples, const DecodeOptions& options,
                             const std::function<void(const EngineSegment&)>& on_segment,
                             const std::atomic<bool>* cancel) = 0;
};

// A device the engine can compute on, as its backends report it.
struct EngineDevice {
    std::string name;                // the backend's name for it: "CPU", "Vulkan0" …
    std::string description;         // the processor's or graphics card's own name
    bool gpu = false;                // a graphics processor, discrete or integrated
    std::uint64_t memory_total = 0;  // bytes; 0 when the backend cannot tell
    std::uint64_t memory_free = 0;
};

// A backend module left out, and why.
struct ModuleNote {
    std::filesystem::path file;
    std::string why;
};

// What the engine runs on in this process.
struct EngineHardware {
    // The CPU backend in use: the processor feature level of the module loaded for this machine
    // ("haswell", "sandybridge", "sse42" …), or "native" in a build tuned to its build machine.
    // Empty when no CPU backend could be loaded.
    std::string cpu_variant;
    std::filesystem::path cpu_backend_file;  // the module it came from; empty when built in
    std::filesystem::path backend_dir;       // where loadable backends are looked for; empty when built in
    std::vector<EngineDevice> devices;       // in the engine's order: GPUs first, the CPU last
    // Modules that are damaged, not loadable or whose start failed: never loaded.
    std::vector<ModuleNote> skipped_modules;
    // GPU modules whose devices are not used: their proof run (or a job) failed on this driver.
    std::vector<ModuleNote> unused_devices;
    // GPU modules used with settings their driver needs ("GGML_VK_DISABLE_FUSION=1").
    std::vector<ModuleNote> adjusted_devices;
};

// Loads the engine's backends (once per process) and says what they found.
EngineHardware engine_hardware();

// The device a transcription computes on, as people name it: "GPU Vulkan0 (NVIDIA GeForce …)"
// when a GPU device is usable, else "CPU " and the CPU variant ("CPU haswell").
std::string engine_device_label(const EngineHardware& hardware);

class WhisperBackend {
public:
    virtual ~WhisperBackend() = default;
    // Throws EngineRuntimeError when the file cannot be loaded on that device.
    virtual std::unique_ptr<WhisperModel> load(const std::filesystem::path& model_file, Device device,
                                               ComputeType compute_type) = 0;
    // True when a usable GPU device exists: a GPU backend loaded and found one.
    virtual bool has_gpu_backend() = 0;
    // The GPU device a GPU load would use; nothing without one.
    virtual std::optional<EngineDevice> gpu_device() { return std::nullopt; }
    // The GPU failed during a run (the caller goes on on the CPU): it is not used again until its
    // driver or the program changes.
    virtual void gpu_failed(const std::string& /*why*/) {}
};

// whisper.cpp. Routes its log lines into the application logger.
std::shared_ptr<WhisperBackend> make_whisper_cpp_backend();

// Walks the layout of a ggml Whisper model file (header, mel filters, vocabulary, tensors) without
// reading the weights, and throws when it does not hold together. whisper.cpp itself loads a
// file whose tensors are missing as an "empty model" and reads a cut-off tensor without noticing;
// a model file given by path is outside input.
// Throws EngineRuntimeError.
void check_model_layout(const std::filesystem::path& model_file);

}  // namespace kesmira::speech

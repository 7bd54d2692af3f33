#pragma once
// The Whisper engine as the rest of the program uses it: model choice and download, device
// fallbacks, transcription with progress and cancellation, and hardware facts for model advice.
// Thread-safe: load_model, unload and transcribe are serialised by one lock (a second caller
// waits); get_hardware_info and the GPU probe take no lock.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/speaker_names.h"
#include "core/types.h"
#include "speech/engine_speed.h"
#include "speech/hub_model_cache.h"
#include "speech/whisper_engine.h"

namespace kesmira {
class ConfigManager;
}

namespace kesmira::speech {

class ModelManager;

inline constexpr const char* WHISPER_CLIENT_NAME = "whisper";

// GPU memory in GiB that each model needs; other names need 5.0.
const std::map<std::string, double>& MODEL_REQUIREMENTS();
double model_requirement_gib(const std::string& model_name);

// The ggml file a size name stands for: the 8-bit quantized one, or the nearest quantized one
// where the Hub has no 8-bit file. Nothing for an unknown name.
std::optional<std::string> ggml_file_for(const std::string& model_name);

struct TranscriptionResult {
    std::string text;
    std::vector<Segment> segments;
    std::string language;
    double duration_s = 0.0;
    // Names the user gave to speakers; the writers use them instead of "話者 n".
    SpeakerNames speaker_names;
};

struct HardwareInfo {
    double ram_gb = 0.0;   // GiB, one decimal
    double vram_gb = 0.0;  // GiB, one decimal; 0 without a usable GPU
    std::string device = "cpu";
};

// How one live utterance is decoded.
struct UtteranceDecode {
    int audio_ctx = 0;  // encoder frames; 0: the whole window
    bool greedy = false;
    bool no_timestamps = false;
    std::string prompt;  // the text said just before
    std::vector<std::string> vocabulary;  // glossary terms, most useful first (DecodeOptions)
    // Called, before waiting, when another caller holds the engine (a file being transcribed).
    std::function<void()> on_engine_busy;
};

using AudioInput = std::variant<std::filesystem::path, std::vector<float>>;
using ProgressCallback = std::function<void(double fraction)>;

class WhisperTranscriber {
public:
    struct Options {
        std::optional<std::filesystem::path> cache_dir;  // else the config's cache mode, else WHISPER_MODELS_DIR
        ConfigManager* config_mgr = nullptr;
        ModelManager* models = nullptr;                  // default model_manager()
        std::shared_ptr<WhisperBackend> backend;         // default whisper.cpp
        // Called while a model file downloads (bytes received, total or 0).
        DownloadProgress download_progress;
        int threads = 0;  // 0: one per physical core (one fewer while a live capture runs)
        // Decode once at temperature 0 (faster; tests, benchmarks and the CLI's option).
        bool temperature_fallback = true;
        // Text tokens after which a decode ends (0: none); see DecodeOptions::max_tokens.
        int max_tokens = 0;
        // Told, in the user's words, when the GPU failed and the work moved to the CPU.
        std::function<void(const std::string&)> on_status;
    };

    WhisperTranscriber();
    explicit WhisperTranscriber(Options options);
    ~WhisperTranscriber();

    // Loads the model: a size name of WHISPER_MODELS, a model imported into the cache by name,
    // or the path of a ggml model file. A size whose whisper.cpp file the Hub does not serve
    // comes from OpenAI's checkpoint of it, imported once (same progress callback).
    // Throws on failure, after the fallbacks.
    void load_model(const std::string& model_name, bool force_gpu = false, const std::atomic<bool>* cancel = nullptr);
    void unload();
    // The model's file, downloaded first when it is not cached (with the download progress), without
    // loading it: whether a model can be had at all. Throws as load_model does for the file.
    std::filesystem::path fetch_model_file(const std::string& model_name, const std::atomic<bool>* cancel = nullptr);

    TranscriptionResult transcribe(const AudioInput& audio, const std::string& model_name, bool force_gpu = false,
                                   const std::optional<std::string>& language = std::nullopt,
                                   const ProgressCallback& progress_callback = {},
                                   const std::atomic<bool>* cancel = nullptr, const std::vector<std::string>& vocabulary = {});

    // One short clip, decoded as asked; the model must be the one named (loaded when it is not).
    // Throws as transcribe.
    TranscriptionResult transcribe_utterance(const std::vector<float>& samples, const std::string& model_name,
                                             bool force_gpu, const std::optional<std::string>& language,
                                             const UtteranceDecode& decode, const std::atomic<bool>* cancel = nullptr);

    // Held while a live recording captures: the default thread count then leaves one core to the
    // capture and the speech detector. An explicit thread count stays as given.
    class CaptureReservation {
    public:
        CaptureReservation() = default;
        CaptureReservation(CaptureReservation&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
        CaptureReservation& operator=(CaptureReservation&& other) noexcept;
        ~CaptureReservation() { reset(); }
        void reset();

    private:
        friend class WhisperTranscriber;
        explicit CaptureReservation(std::atomic<int>* count) : count_(count) { ++*count_; }
        std::atomic<int>* count_ = nullptr;
    };
    [[nodiscard]] CaptureReservation reserve_core_for_capture() { return CaptureReservation(&capture_reservations_); }
    // The threads a run started now would use.
    int run_threads() const;

    // Times the engine here (engine_speed.h): a random-weight model of the test shape, written to
    // `work_dir` and removed afterwards, loaded on the device a load would use, and decoded as a
    // transcription decodes with the threads a run would use. Blocks about 10 s on two cores and
    // holds the engine meanwhile (a transcription beside it would spoil both). Progress 0..1.
    // Throws TranscriptionCancelled on *cancel, EngineRuntimeError when the engine fails.
    EngineSpeed measure_engine_speed(const std::filesystem::path& work_dir, const ProgressCallback& progress = {},
                                     const std::atomic<bool>* cancel = nullptr);

    HardwareInfo get_hardware_info();
    bool can_run_on_gpu(const std::string& model_name);

    const std::filesystem::path& cache_dir() const { return cache_dir_; }
    std::optional<std::string> current_model_name() const;
    bool is_loaded() const;

private:
    // A usable GPU device exists (a GPU backend loaded and found one).
    bool is_cuda_available();
    // The GPU failed with `error`: the model is loaded on the CPU instead and the user told.
    void fall_back_to_cpu(const std::string& model_name, const std::string& error, const std::atomic<bool>* cancel);
    std::filesystem::path resolve_model_file(const std::string& model_name, const std::atomic<bool>* cancel);
    void load_on(const std::string& model_name, Device device, ComputeType compute, const std::atomic<bool>* cancel);
    void unload_locked();
    TranscriptionResult run_locked(const std::vector<float>& samples, const std::optional<std::string>& language,
                                   const ProgressCallback& progress, const std::atomic<bool>* cancel,
                                   const UtteranceDecode* decode = nullptr,
                                   const std::vector<std::string>* vocabulary = nullptr);

    std::filesystem::path cache_dir_;
    ConfigManager* config_mgr_;
    ModelManager* models_;
    std::shared_ptr<WhisperBackend> backend_;
    DownloadProgress download_progress_;
    std::function<void(const std::string&)> on_status_;
    int threads_;
    bool temperature_fallback_;
    int max_tokens_;
    std::atomic<int> capture_reservations_{0};

    mutable std::recursive_mutex mutex_;
    std::unique_ptr<WhisperModel> model_;
    std::optional<std::string> current_model_name_;
    bool model_on_gpu_ = false;
};

}  // namespace kesmira::speech

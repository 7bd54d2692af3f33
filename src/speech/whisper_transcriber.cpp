/*
 * Turns audio into cleaned, timed text with a Whisper model that it finds or downloads, loads onto
 * the GPU or the CPU and keeps between jobs. A job takes the mutex, loads the model if none or
 * another one is in place, and goes through run_locked, which tidies what the engine returns.
 * After certain GPU failures the model is loaded again on the CPU, and a failed run starts over
 * there. The model, its name and the device it is on form one shared state under that mutex. The
 * speed test holds the same mutex but times throwaway random-weight models and leaves that state
 * alone.
 */
#include "speech/whisper_transcriber.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <tuple>
#include <thread>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/system_info.h"
#include "speech/imported_whisper_models.h"
#include "speech/media_decoder.h"
#include "speech/model_manager.h"
#include "speech/random_whisper_model.h"
#include "speech/whisper_checkpoint_importer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kesmira::speech {
namespace {

// Scales, rounds half away from zero and scales back: 12.346 with 2 decimals becomes 1234.6, then
// 1235, then 12.35.
double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

const char* py_bool(bool value) { return value ? "True" : "False"; }

// Loading also treats cuDNN as a CUDA library; a failing run looks for CUDA and cuBLAS only.
enum class CudaLibraries { WithCudnn, WithoutCudnn };

// Judges by the message text alone, in lower case, since the engine has no error type of its own
// for a missing library. "cuBLAS not found" matches in both modes, "cuDNN not found" only with
// WithCudnn.
bool mentions_cuda_library(const std::string& message, CudaLibraries libraries) {
    const std::string lower = to_lower_ascii(message);
    return lower.find("cublas") != std::string::npos || lower.find("cuda") != std::string::npos ||
           (libraries == CudaLibraries::WithCudnn && lower.find("cudnn") != std::string::npos);
}

// Uses the steady clock, so a change of the system time during a load cannot distort the figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// GPU memory in GiB that can_run_on_gpu asks for. The table is built on first use and lives until
// the program ends, so the returned reference stays valid. Its names match those in ggml_file_for;
// a size added to one belongs in the other too.
const std::map<std::string, double>& MODEL_REQUIREMENTS() {
    static const std::map<std::string, double> requirements = {
        {"tiny", 0.5}, {"base", 0.5}, {"small", 1.0}, {"medium", 2.5}, {"large-v2", 4.5}, {"large-v3", 4.5}, {"large-v3-turbo", 4.5},
    };
    return requirements;
}

// A name outside the table, such as an imported model or a file path, counts as 5.0 GiB, more than
// the largest entry (4.5), because nothing is known about its size.
double model_requirement_gib(const std::string& model_name) {
    auto found = MODEL_REQUIREMENTS().find(model_name);
    return found == MODEL_REQUIREMENTS().end() ? 5.0 : found->second;
}

// Maps a built-in size to its file name in the Hub repository. An empty result is no error in
// itself: resolve_model_file then looks for an imported model of that name.
std::optional<std::string> ggml_file_for(const std::string& model_name) {
    // The Hub's whisper.cpp repository has q8_0 files for every size but large-v3 (q5_0 only).
    static const std::map<std::string, std::string> files = {
        {"tiny", "ggml-tiny-q8_0.bin"},
        {"base", "ggml-base-q8_0.bin"},
        {"small", "ggml-small-q8_0.bin"},
        {"medium", "ggml-medium-q8_0.bin"},
        {"large-v2", "ggml-large-v2-q8_0.bin"},
        {"large-v3", "ggml-large-v3-q5_0.bin"},
        {"large-v3-turbo", "ggml-large-v3-turbo-q8_0.bin"},
    };
    auto found = files.find(model_name);
    if (found == files.end()) return std::nullopt;
    return found->second;
}

WhisperTranscriber::WhisperTranscriber() : WhisperTranscriber(Options{}) {}

// An explicit cache_dir wins over the configured one, and that over the application's default.
// Registering with the model manager comes last, so it receives `this` only once the members are
// set and the cache folder exists; if creating the folder throws, nothing has been registered.
WhisperTranscriber::WhisperTranscriber(Options options)
    : config_mgr_(options.config_mgr),
      models_(options.models != nullptr ? options.models : &model_manager()),
      backend_(options.backend ? std::move(options.backend) : make_whisper_cpp_backend()),
      download_progress_(std::move(options.download_progress)),
      on_status_(std::move(options.on_status)),
      threads_(options.threads),
      temperature_fallback_(options.temperature_fallback),
      max_tokens_(options.max_tokens) {
    if (options.cache_dir) {
        cache_dir_ = *options.cache_dir;
    } else if (config_mgr_ != nullptr) {
        cache_dir_ = config_mgr_->get_whisper_cache_dir();
    } else {
        cache_dir_ = app_paths().WHISPER_MODELS_DIR;
    }
    fs::create_directories(cache_dir_);
    models_->register_client(WHISPER_CLIENT_NAME, this);
}

// Waits for a running job through the mutex, then drops the model directly rather than through
// unload_locked, which would add its pause and memory release.
WhisperTranscriber::~WhisperTranscriber() {
    std::lock_guard lock(mutex_);
    model_.reset();
}

// Returns a copy, so the caller's value stays good after the lock is gone. Transcriptions hold the
// mutex from start to end, so a call from another thread can wait as long as a whole job; the same
// goes for is_loaded.
std::optional<std::string> WhisperTranscriber::current_model_name() const {
    std::lock_guard lock(mutex_);
    return current_model_name_;
}

bool WhisperTranscriber::is_loaded() const {
    std::lock_guard lock(mutex_);
    return model_ != nullptr;
}

// Asks for any usable GPU device, not just a CUDA one; Device::Cuda likewise stands for whichever
// GPU the backend has. A backend that throws while being asked counts as having no GPU, which
// sends loading to the CPU unless force_gpu is set.
bool WhisperTranscriber::is_cuda_available() {
    try {
        return backend_->has_gpu_backend();
    } catch (const std::exception&) {
        return false;
    }
}

// A name with a slash or ending in ".bin" is a path and must exist; it is never looked up as a
// model name. Other names go from the cheapest source to the dearest: the Hub cache, the imported
// models, a download, and last an import of the original checkpoint. A name that is not a built-in
// size can only be an imported model.
fs::path WhisperTranscriber::resolve_model_file(const std::string& model_name, const std::atomic<bool>* cancel) {
    std::error_code ec;
    if (model_name.find('/') != std::string::npos || model_name.ends_with(".bin")) {
        // The overload with an error code makes a path that cannot be examined end in the same
        // "not found" error instead of a filesystem exception.
        if (fs::is_regular_file(model_name, ec)) return model_name;
        throw EngineInvalidArgument("model file not found: " + model_name);
    }
    ImportedWhisperModels imported(cache_dir_);
    const auto file = ggml_file_for(model_name);
    if (!file) {
        if (auto own = imported.find(model_name)) return *own;
        throw EngineInvalidArgument("Invalid model size '" + model_name +
                                    "': expected tiny, base, small, medium, large-v2, large-v3, large-v3-turbo, an "
                                    "imported model's name or the path of a ggml model file");
    }
    HubModelCache hub(cache_dir_);
    // For a built-in size the cached Hub file comes before an imported model of the same name, so
    // importing "small" does not displace a "small" already downloaded.
    if (auto cached = hub.find(*file)) return *cached;
    if (auto own = imported.find(model_name)) return *own;
    try {
        return hub.fetch(*file, download_progress_, cancel);
    } catch (const ModelDownloadError& first) {
        // Only an unavailable source leads on to the import. Other download errors reach the
        // caller unchanged, as a second large download is no answer to them.
        if (!first.source_unavailable()) throw;
        // The whisper.cpp repository is blocked, renamed or mirrored without it: OpenAI's own
        // checkpoint of the size, imported once, serves the same.
        const std::string repo_id = "openai/whisper-" + model_name;
        KLOG_WARNING("WhisperTranscriber: {}; importing {} instead.", first.what(), repo_id);
        try {
            return imported.import_hub(repo_id, model_name, download_progress_, cancel);
        } catch (const ModelDownloadError& second) {
            // The new error carries both messages, so the user sees why the first source failed as
            // well as the second. The cause is taken from the second attempt, the last one that
            // could have helped.
            throw ModelDownloadError(std::string(first.what()) + "; " + second.what(), *file, second.cause());
        } catch (const CheckpointImportError& second) {
            throw ModelDownloadError(std::string(first.what()) + "; " + repo_id + " could not be imported: " + second.what(),
                                     *file, ModelDownloadError::Cause::Damaged);
        }
    }
}

// Makes the file available without loading it. It does not take the mutex, so a long download here
// does not hold up a transcription, whereas a download started by load_model does.
fs::path WhisperTranscriber::fetch_model_file(const std::string& model_name, const std::atomic<bool>* cancel) {
    return resolve_model_file(model_name, cancel);
}

// The caller holds the mutex and has unloaded the old model, which would otherwise stay in memory
// beside the new one until the assignment. Name and device are recorded only after the load has
// succeeded, so a throw cannot leave them describing a model that is not there. This step may
// download the file first.
void WhisperTranscriber::load_on(const std::string& model_name, Device device, ComputeType compute,
                                 const std::atomic<bool>* cancel) {
    const auto file = resolve_model_file(model_name, cancel);
    model_ = backend_->load(file, device, compute);
    current_model_name_ = model_name;
    model_on_gpu_ = device == Device::Cuda;
}

// The caller holds the mutex. The status message goes out after the CPU load has worked; if that
// load throws, the caller gets the exception and no message. The callback runs under the mutex, so
// it must not wait for another thread that needs this object.
void WhisperTranscriber::fall_back_to_cpu(const std::string& model_name, const std::string& error,
                                          const std::atomic<bool>* cancel) {
    KLOG_WARNING("WhisperTranscriber: The GPU failed ({}); transcribing on the CPU instead.", error);
    unload_locked();
    load_on(model_name, Device::Cpu, ComputeType::Int8, cancel);
    if (on_status_) on_status_("⚠️ GPUが使えないため、CPUで文字起こしします: " + error);
}

void WhisperTranscriber::load_model(const std::string& model_name, bool force_gpu, const std::atomic<bool>* cancel) {
    std::lock_guard lock(mutex_);
    models_->request_vram(WHISPER_CLIENT_NAME);
    // Compares the name only, not the device: a model that ended up on the CPU stays there, even
    // when the next call sets force_gpu, until it is unloaded or another model replaces it.
    if (current_model_name_ == model_name && model_) {
        KLOG_DEBUG("WhisperTranscriber: Model {} already loaded.", model_name);
        return;
    }
    KLOG_INFO("WhisperTranscriber: Loading model '{}' (requested GPU: {})...", model_name, py_bool(force_gpu));
    const auto start = std::chrono::steady_clock::now();
    // Frees the old model before the new one is loaded, so that both never need memory at once.
    // The price is that a failed load leaves no model at all, not the previous one.
    unload_locked();

    const bool cuda_available = is_cuda_available();
    Device device = Device::Cpu;
    ComputeType compute = ComputeType::Int8;
    // force_gpu tries the GPU even when none is reported. Without it, the GPU is used whenever one
    // is available, so false does not mean "use the CPU".
    if (force_gpu || cuda_available) {
        device = Device::Cuda;
        compute = ComputeType::Int8Float16;
        if (force_gpu && !cuda_available) {
            KLOG_WARNING("WhisperTranscriber: CUDA is reported unavailable, but force_gpu is True. Forcing CUDA attempt.");
        } else {
            KLOG_INFO("WhisperTranscriber: Using CUDA GPU with {}.", compute_type_name(compute));
        }
    } else {
        KLOG_WARNING("WhisperTranscriber: CUDA unavailable. Falling back to CPU (int8).");
    }

    KLOG_INFO("WhisperTranscriber: Attempting load on {}...", device_name(device));
    // The order of the handlers matters: the three specific types all derive from std::exception
    // and would end in its retry path if that came first. Cancelling must not start another load,
    // and an unknown model name would fail the same way on every device.
    try {
        load_on(model_name, device, compute, cancel);
        KLOG_INFO("WhisperTranscriber: SUCCESSFULLY LOADED using {} ({}) in {:.2f}s", device_name(device),
                  compute_type_name(compute), seconds_since(start));
        return;
    } catch (const TranscriptionCancelled&) {
        throw;
    } catch (const EngineInvalidArgument&) {
        throw;
    } catch (const EngineRuntimeError& e) {
        if (!mentions_cuda_library(e.what(), CudaLibraries::WithCudnn)) throw;
        KLOG_ERROR("WhisperTranscriber: CUDA library error detected: {}", e.what());
        KLOG_WARNING("WhisperTranscriber: Falling back to CPU due to missing/incompatible CUDA libraries.");
        unload_locked();
        load_on(model_name, Device::Cpu, ComputeType::Int8, cancel);
        KLOG_INFO("WhisperTranscriber: SUCCESS on emergency CPU Fallback after {:.2f}s", seconds_since(start));
        return;
    } catch (const std::exception& first) {
        const std::string first_error = first.what();
        // One more attempt after a failed load; `failed` sees the second error before it leaves.
        auto retry = [&](Device retry_device, const char* success, const std::function<void(const std::exception&)>& failed) {
            unload_locked();
            try {
                load_on(model_name, retry_device, ComputeType::Int8, cancel);
            } catch (const TranscriptionCancelled&) {
                throw;
            } catch (const std::exception& second) {
                failed(second);
                throw;
            }
            KLOG_INFO("WhisperTranscriber: {} after {:.2f}s", success, seconds_since(start));
        };
        if (device == Device::Cuda) {
            KLOG_ERROR("WhisperTranscriber: GPU Priority 1 failed: {}", first_error);
            KLOG_INFO("WhisperTranscriber: Attempting Priority 2 (GPU with limited offload/int8)...");
            try {
                retry(Device::Cuda, "SUCCESS on Priority 2 (GPU int8)", [&](const std::exception& second) {
                    KLOG_ERROR("WhisperTranscriber: GPU Priority 1 & 2 failed: {}", second.what());
                });
            } catch (const TranscriptionCancelled&) {
                throw;
            } catch (const EngineInvalidArgument&) {
                throw;
            } catch (const std::exception&) {
                // A GPU that cannot hold the model never costs the meeting: the CPU can.
                fall_back_to_cpu(model_name, first_error, cancel);
                KLOG_INFO("WhisperTranscriber: SUCCESS on CPU after the GPU failed, {:.2f}s", seconds_since(start));
            }
            return;
        }
        KLOG_ERROR("WhisperTranscriber: CPU Load failed: {}", first_error);
        KLOG_INFO("WhisperTranscriber: Attempting CPU Fallback (int8)...");
        // The last attempt on the CPU. If it fails too, the second error leaves load_model and no
        // model is loaded.
        retry(Device::Cpu, "SUCCESS on CPU Fallback", [](const std::exception& second) {
            KLOG_ERROR("WhisperTranscriber: CPU Load & Fallback failed: {}", second.what());
        });
    }
}

void WhisperTranscriber::unload() {
    std::lock_guard lock(mutex_);
    unload_locked();
}

// The caller holds the mutex. The pause and the memory release also happen when no model was
// loaded, so each call costs at least 0.1 s: a load that fails twice on the GPU and then goes to
// the CPU passes here three times, 0.3 s in pauses alone. model_on_gpu_ keeps its old value, so it
// means something only while model_ is set.
void WhisperTranscriber::unload_locked() {
    if (model_) {
        KLOG_INFO("WhisperTranscriber: Unloading model {} to free memory...", current_model_name_.value_or("?"));
        model_.reset();
        current_model_name_.reset();
    }
    std::this_thread::sleep_for(100ms);  // let the allocator settle before the next model arrives
    platform::release_free_memory();
    KLOG_INFO("WhisperTranscriber: Memory cleared.");
}

TranscriptionResult WhisperTranscriber::transcribe(const AudioInput& audio, const std::string& model_name,
                                                   bool force_gpu, const std::optional<std::string>& language,
                                                   const ProgressCallback& progress_callback,
                                                   const std::atomic<bool>* cancel,
                                                   const std::vector<std::string>& vocabulary) {
    // load_model takes this mutex again on the same thread, so the mutex has to be a recursive
    // one. It stays held to the end, so that no other job can swap the model during the run.
    std::lock_guard lock(mutex_);
    if (!model_ || current_model_name_ != model_name) load_model(model_name, force_gpu, cancel);

    // Holds the samples of a decoded file and must outlive `samples`, which points into it. Audio
    // already in memory is used where it is, without a copy. Decoding comes after the model load,
    // so a wrong model name fails before a long file is decoded, and outside the try block, so a
    // bad file is not taken for a failing GPU.
    std::vector<float> decoded;
    const std::vector<float>* samples = nullptr;
    if (const auto* path = std::get_if<fs::path>(&audio)) {
        KLOG_INFO("WhisperTranscriber: Starting transcription of {}...", path->string());
        decoded = decode_audio_16k_mono(*path, cancel);
        samples = &decoded;
    } else {
        samples = &std::get<std::vector<float>>(audio);
        KLOG_INFO("WhisperTranscriber: Starting transcription of {} samples...", samples->size());
    }

    try {
        return run_locked(*samples, language, progress_callback, cancel, nullptr, &vocabulary);
    } catch (const EngineRuntimeError& e) {
        // After either reload the model keeps its name, so later jobs for it find it loaded and
        // stay on the CPU.
        if (mentions_cuda_library(e.what(), CudaLibraries::WithoutCudnn)) {
            KLOG_WARNING("WhisperTranscriber: CUDA execution error intercepted: {}", e.what());
            KLOG_WARNING("WhisperTranscriber: Force-falling back to CPU mode and retrying...");
            unload_locked();
            load_on(model_name, Device::Cpu, ComputeType::Int8, cancel);
        } else if (model_on_gpu_) {
            // Any other failure of the GPU device (a Vulkan driver's, for one): the CPU runs it,
            // and later jobs go there too.
            backend_->gpu_failed(e.what());
            fall_back_to_cpu(model_name, e.what(), cancel);
        } else {
            throw;
        }
        // The second run starts from the beginning, so progress goes back to zero. run_locked
        // builds its result afresh, and segments of the failed run are not repeated.
        if (progress_callback) progress_callback(0.0);
        return run_locked(*samples, language, progress_callback, cancel, nullptr, &vocabulary);
    }
}

TranscriptionResult WhisperTranscriber::transcribe_utterance(const std::vector<float>& samples,
                                                             const std::string& model_name, bool force_gpu,
                                                             const std::optional<std::string>& language,
                                                             const UtteranceDecode& decode,
                                                             const std::atomic<bool>* cancel) {
    // Tries the lock first just to learn whether another job holds the engine. on_engine_busy is
    // called before the wait and without the lock, so the caller can tell the user that the delay
    // is a queue. The wait itself has no time limit and does not look at `cancel`.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (decode.on_engine_busy) decode.on_engine_busy();
        lock.lock();
    }
    if (!model_ || current_model_name_ != model_name) load_model(model_name, force_gpu, cancel);
    try {
        return run_locked(samples, language, {}, cancel, &decode);
    } catch (const EngineRuntimeError& e) {
        // A device that fails mid-recording: this utterance and the rest go to the CPU.
        if (!model_on_gpu_) throw;
        backend_->gpu_failed(e.what());
        fall_back_to_cpu(model_name, e.what(), cancel);
        return run_locked(samples, language, {}, cancel, &decode);
    }
}

// The caller holds the mutex and has a model loaded. `decode` brings the settings of a live
// utterance and is null for a whole recording; `vocabulary`, when given, replaces the list from
// `decode`. Empty audio returns at once with zero duration and no text, without running the
// engine.
TranscriptionResult WhisperTranscriber::run_locked(const std::vector<float>& samples,
                                                   const std::optional<std::string>& language,
                                                   const ProgressCallback& progress, const std::atomic<bool>* cancel,
                                                   const UtteranceDecode* decode,
                                                   const std::vector<std::string>* vocabulary) {
    TranscriptionResult result;
    result.duration_s = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE_HZ;
    if (samples.empty()) return result;

    std::string raw_text;
    DecodeOptions options;
    options.language = language;
    options.threads = run_threads();
    options.temperature_fallback = temperature_fallback_;
    options.max_tokens = max_tokens_;
    if (decode != nullptr) {
        options.audio_ctx = decode->audio_ctx;
        options.greedy = decode->greedy;
        options.no_timestamps = decode->no_timestamps;
        options.prompt = decode->prompt;
        options.vocabulary = decode->vocabulary;
        // Greedy decoding also switches off the temperature fallback, even when the transcriber
        // was made with it on, so an utterance is not decoded again at higher temperatures.
        if (decode->greedy) options.temperature_fallback = false;
    }
    if (vocabulary != nullptr) options.vocabulary = *vocabulary;
    const double duration = result.duration_s;
    // The engine hands out bytes: a character can be cut between two segments, and a model's
    // tokens can hold anything. What leaves here is valid UTF-8 without control characters.
    Utf8Joiner joiner;
    const auto output = model_->run(samples, options, [&](const EngineSegment& segment) {
        // The engine can place the last segment's end past the audio's end.
        const double start = round_to(std::clamp(segment.start_s, 0.0, duration), 2);
        // In a clip of 2.5 s, a segment given as 1.8 to 30.0 s becomes 1.8 to 2.5 s. Where the
        // engine's end lies before its start, the max below makes both equal, so no segment has a
        // negative length.
        const double end = round_to(std::clamp(segment.end_s, 0.0, duration), 2);
        const std::string text = clean_model_text(joiner.next(segment.text));
        result.segments.push_back(Segment{start, std::max(start, end), std::string(strip(text)), std::nullopt});
        // Joined before stripping, so the spaces between segments survive: " Hello" and " world"
        // give "Hello world", while the stripped segment texts would run together.
        raw_text += text;
        // Rounding can push the end past the duration: 2.496 s becomes 2.5, a ratio just above 1,
        // which the min cuts back.
        if (progress) progress(duration > 0 ? std::min(1.0, end / duration) : 0.0);
    }, cancel);
    // Bytes still waiting after the last segment belong to that segment. If the engine gave no
    // segment, there is nothing to attach them to and they are dropped.
    if (const std::string cut = joiner.rest(); !cut.empty() && !result.segments.empty()) {
        const std::string text = clean_model_text(cut);  // a character never completed
        result.segments.back().text = std::string(strip(result.segments.back().text + text));
        raw_text += text;
    }
    result.text = std::string(strip(raw_text));
    result.language = output.language;
    return result;
}

// Gives back its own reservation before taking over the other's, and leaves the other empty so
// that one reservation is not returned twice. Without the self-check, moving an object onto itself
// would give up its reservation.
WhisperTranscriber::CaptureReservation& WhisperTranscriber::CaptureReservation::operator=(
    CaptureReservation&& other) noexcept {
    if (this != &other) {
        reset();
        count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
}

// Clears the pointer as it lowers the count, so a second reset does nothing. The counter has to
// outlive the reservation.
void WhisperTranscriber::CaptureReservation::reset() {
    if (count_ != nullptr) --*std::exchange(count_, nullptr);
}

// A fixed thread count wins, with or without reservations. Otherwise one core is left to the audio
// capture, however many reservations are held: 8 cores give 8 threads, or 7 during a capture, and
// a single core still gives 1. run_locked asks once per run, so a capture that starts midway
// affects the next run.
int WhisperTranscriber::run_threads() const {
    if (threads_ > 0) return threads_;
    const int cores = static_cast<int>(platform::physical_core_count());
    return std::max(1, capture_reservations_.load() > 0 ? cores - 1 : cores);
}

EngineSpeed WhisperTranscriber::measure_engine_speed(const fs::path& work_dir, const ProgressCallback& progress,
                                                     const std::atomic<bool>* cancel) {
    std::lock_guard lock(mutex_);
    const auto start = std::chrono::steady_clock::now();
    // What the whole machine and this process spent, so that other work beside the test shows.
    const double own_cpu_before = platform::process_cpu_seconds();
    const auto machine_cpu_before = platform::usable_cpus_busy_seconds();
    const auto report = [&](double fraction) {
        if (progress) progress(fraction);
    };
    report(0.0);
    fs::create_directories(work_dir);
    // Thirty seconds of faint noise: one full window. The random weights never end a text, so
    // `max_tokens` fixes how many decoder steps a run makes; two lengths separate the window's
    // fixed work from the cost of a step.
    std::vector<float> samples(static_cast<size_t>(WINDOW_AUDIO_S * WHISPER_SAMPLE_RATE_HZ));
    // A fixed seed gives the same noise in each test, so results can be compared. The unsigned
    // arithmetic wraps by definition; the upper 24 bits, which a float holds exactly, are scaled
    // to between -0.01 and 0.01.
    std::uint32_t noise = 12345;
    for (auto& sample : samples) {
        noise = noise * 1664525u + 1013904223u;
        sample = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.02f;
    }
    DecodeOptions options;
    options.language = "en";
    options.threads = threads_ > 0 ? threads_ : static_cast<int>(platform::physical_core_count());
    options.temperature_fallback = false;

    EngineSpeed speed;
    speed.threads = options.threads;
    speed.live_threads = threads_ > 0 ? threads_ : std::max(1, options.threads - 1);
    const bool gpu = is_cuda_available();
    // Times one shape; `done` is the share of the progress reached when it is timed.
    const auto time_shape = [&](const WhisperShape& shape, double from, double to, bool with_live) {
        // A name of our own: nothing else is ever written under it, and it goes when the test ends.
        const fs::path file = work_dir / ("speed-test-" + std::to_string(std::random_device{}()) + ".bin");
        // Deletes the file however the scope is left, also after a cancelled or failed test. It is
        // declared before `model`, so the model is destroyed first and no longer uses the file
        // when it is removed. The error code keeps the destructor from throwing.
        struct Remove {
            fs::path path;
            ~Remove() {
                std::error_code ec;
                fs::remove(path, ec);
            }
        } remove{file};
        write_random_whisper_model(file, shape, WeightType::Q8_0);
        if (cancel != nullptr && cancel->load()) throw TranscriptionCancelled();
        std::unique_ptr<WhisperModel> model;
        if (gpu) {
            try {
                model = backend_->load(file, Device::Cuda, ComputeType::Int8Float16);
                const auto device = backend_->gpu_device();
                speed.device = device ? "GPU " + device->name + " (" + device->description + ")" : std::string("GPU");
            } catch (const EngineRuntimeError& e) {
                KLOG_WARNING("WhisperTranscriber: The speed test cannot use the GPU ({}); timing the CPU.", e.what());
            }
        }
        // Reached with a null model when there is no GPU or its load failed. Each shape chooses
        // anew, and speed.device keeps the device of the shape timed last.
        if (!model) {
            model = backend_->load(file, Device::Cpu, ComputeType::Int8);
            auto hardware = engine_hardware();
            hardware.devices.clear();  // the label of the CPU alone
            speed.device = engine_device_label(hardware);
        }
        report(from + (to - from) * 0.2);
        const auto timed = [&](int tokens) {
            options.max_tokens = tokens;
            const auto begin = std::chrono::steady_clock::now();
            model->run(samples, options, [](const EngineSegment&) {}, cancel);
            return seconds_since(begin);
        };
        // The two lengths differ by 32 steps. With 0.50 s for 1 step and 0.82 s for 33, a step
        // costs 0.32 / 32 = 0.01 s and the window 0.50 - 0.01 = 0.49 s. The bounds below keep
        // noise from giving a negative step or a window of zero.
        constexpr int FEW = 1, MANY = 33, ROUNDS = 2;
        double few = 1e9, many = 1e9;
        for (int round = 0; round < ROUNDS; ++round) {
            few = std::min(few, timed(FEW));
            many = std::min(many, timed(MANY));
            report(from + (to - from) * (0.2 + 0.7 * (round + 1) / ROUNDS));
        }
        if (with_live && speed.live_threads != speed.threads) {
            // The same run with live recording's thread count. More threads never make it
            // slower, nor can fewer be more than proportionally slower: beyond that it is noise.
            options.threads = speed.live_threads;
            const double live_many = timed(MANY);
            options.threads = speed.threads;
            // The upper limit for the slowdown: with 8 threads against 7 it is 8 / 7, about 1.14.
            // A measured 1.3 is cut to that, and 0.95 is raised to 1.0.
            const double most = static_cast<double>(speed.threads) / speed.live_threads;
            speed.live_scale = std::clamp(live_many / many, 1.0, most);
        }
        report(to);
        // The fastest of each: anything else running only ever adds time, and the first run's
        // allocations (paid once by a transcription) drop out.
        const double token = std::max(0.0, many - few) / (MANY - FEW);
        return std::pair{std::max(1e-4, few - FEW * token), token};
    };
    // The small shape takes the first fifth of the progress and the large one the rest. Within the
    // large one the reports are 0.36 after loading, 0.64 and 0.92 after the rounds, and 1.0 at the
    // end.
    std::tie(speed.minimal_window_s, speed.minimal_token_s) = time_shape(minimal_shape(), 0.0, 0.2, false);
    std::tie(speed.window_s, speed.token_s) = time_shape(speed_test_shape(), 0.2, 1.0, true);
    speed.took_s = seconds_since(start);
    const auto machine_cpu_after = platform::usable_cpus_busy_seconds();
    // Both machine readings are needed; without them the load fields keep their defaults. If the
    // processors were busy for 40 s in a 10 s test and this process used 30 s of that, others took
    // 10 s, or 1.0 processor on average. The max hides small negative differences between the two
    // clocks.
    if (machine_cpu_before && machine_cpu_after && speed.took_s > 0.0) {
        const double others_s =
            (*machine_cpu_after - *machine_cpu_before) - (platform::process_cpu_seconds() - own_cpu_before);
        speed.others_cores = std::max(0.0, others_s / speed.took_s);
        speed.under_load = measured_under_load(speed.others_cores, platform::usable_cpu_count(), speed.threads);
    }
    KLOG_INFO(
        "WhisperTranscriber: Speed test on {} with {} threads: {:.3f}s a window and {:.4f}s a decoder step "
        "(minimal shape {:.3f}s, {:.4f}s); {:.2f}x as long with live recording's {} threads; {:.1f}s in all; "
        "other programs used {:.1f} processors meanwhile{}",
        speed.device, speed.threads, speed.window_s, speed.token_s, speed.minimal_window_s, speed.minimal_token_s,
        speed.live_scale, speed.live_threads, speed.took_s, speed.others_cores,
        speed.under_load ? " (the machine was busy: these times describe its load)" : "");
    return speed;
}

// Fills in what can be found and leaves the other fields at their defaults; unreadable memory is
// logged, not thrown. Without a usable GPU backend it returns before asking about graphics cards,
// so a card the engine cannot use is not reported.
HardwareInfo WhisperTranscriber::get_hardware_info() {
    HardwareInfo info;
    if (auto bytes = platform::total_memory_bytes()) {
        info.ram_gb = round_to(static_cast<double>(*bytes) / 1073741824.0, 1);
    } else {
        KLOG_WARNING("Failed to detect system RAM: the total memory cannot be read");
    }
    if (!is_cuda_available()) return info;
    // The driver's own tool knows an NVIDIA card's memory best; other GPUs report it themselves.
    const auto nvidia = platform::query_nvidia_gpus(2s);
    if (!nvidia.gpus.empty()) {
        info.vram_gb = round_to(nvidia.gpus.front().memory_mib / 1024.0, 1);  // the first GPU
        info.device = "GPU: " + nvidia.gpus.front().name;
        return info;
    }
    std::optional<EngineDevice> gpu;
    try {
        gpu = backend_->gpu_device();
    } catch (const std::exception& e) {
        KLOG_WARNING("The GPU device cannot be described: {}", e.what());
    }
    if (!gpu) return info;
    // A backend that cannot tell its memory reports 0, which gives 0.0 here and makes
    // can_run_on_gpu refuse every model.
    info.vram_gb = round_to(static_cast<double>(gpu->memory_total) / 1073741824.0, 1);
    info.device = "GPU: " + gpu->description;
    return info;
}

// Compares the card's total memory, not what is free now, after rounding to one decimal: 4570 MiB
// is 4.46 GiB, becomes 4.5 and is enough for large-v3, while 4096 MiB is not.
bool WhisperTranscriber::can_run_on_gpu(const std::string& model_name) {
    return get_hardware_info().vram_gb >= model_requirement_gib(model_name);
}

}  // namespace kesmira::speech

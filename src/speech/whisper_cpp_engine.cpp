// The only file that includes whisper.h. whisper_context is not thread-safe: one run at a time per
// model, which WhisperTranscriber's lock guarantees.
#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string_view>

#include "core/install_layout.h"
#include "core/logging.h"
#include "platform/environment.h"
#include "platform/shared_library.h"
#include "platform/system_info.h"
#include "speech/device_proof.h"
#include "speech/engine_speed.h"
#include "speech/random_whisper_model.h"
#include "speech/whisper_engine.h"

// Where the build left ggml's loadable backends (used when the program runs from the build tree).
#ifndef KESMIRA_GGML_BACKEND_DEFAULT_DIR
#define KESMIRA_GGML_BACKEND_DEFAULT_DIR ""
#endif

namespace kesmira::speech {
namespace {

struct CallbackState {
    const std::function<void(const EngineSegment&)>* on_segment;
    const std::atomic<bool>* cancel;
    std::exception_ptr failure;
    bool aborting() const { return failure != nullptr || (cancel != nullptr && cancel->load()); }
};

// The run on this thread, while whisper_full runs. A run asked to stop (a cancel, or a failure in a
// callback) is reported by whisper.cpp as "failed to encode/decode" on this thread: no error.
thread_local const CallbackState* running_state = nullptr;

void route_whisper_log(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    spdlog::level::level_enum mapped = spdlog::level::debug;
    switch (level) {
        case GGML_LOG_LEVEL_ERROR: mapped = spdlog::level::err; break;
        case GGML_LOG_LEVEL_WARN: mapped = spdlog::level::warn; break;
        default: mapped = spdlog::level::debug; break;  // whisper.cpp's INFO is chatty model detail
    }
    if (mapped == spdlog::level::err && running_state != nullptr && running_state->aborting() &&
        (line.find("failed to encode") != std::string::npos || line.find("failed to decode") != std::string::npos)) {
        mapped = spdlog::level::debug;
    }
    // Which device the model computes on is worth the normal log.
    if (mapped == spdlog::level::debug && line.find("whisper_backend_init_gpu: using ") != std::string::npos) {
        mapped = spdlog::level::info;
    }
    log_foreign(mapped, "whisper.cpp", line);
}

void install_log_route() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(route_whisper_log, nullptr); });
}

// ggml's backends come as modules beside the program's other private libraries: one CPU backend
// per processor feature level (ggml loads the best this processor can run) and the GPU backends
// built. $KESMIRA_GGML_BACKEND_DIR names another folder. A build tuned to its machine has its CPU
// backend linked in and loads nothing.
std::filesystem::path backend_dir() {
#if KESMIRA_GGML_BACKEND_DL
    if (auto dir = platform::get_env_nonempty("KESMIRA_GGML_BACKEND_DIR")) return *dir;
    if (auto installed = installed_entry(INSTALLED_LIBRARY_DIR)) return *installed;
    return KESMIRA_GGML_BACKEND_DEFAULT_DIR;
#else
    return {};
#endif
}

// ggml's names of backend modules (libggml-<name>[-<variant>].so) that bring devices of their
// own; "cpu" is the processor's.
constexpr std::string_view DEVICE_MODULE_KINDS[] = {"blas", "zendnn", "cann",   "cuda",    "hip",   "metal",
                                                    "rpc",  "sycl",   "vulkan", "virtgpu", "opencl", "hexagon",
                                                    "musa", "openvino"};

// What the scan of the backend folder found; filled once per process.
struct ModuleScan {
    std::vector<ModuleNote> skipped;
    std::vector<std::filesystem::path> device_modules;  // loaded only once proven
};

std::mutex g_scan_mutex;
ModuleScan g_scan;

void skip(const std::filesystem::path& file, const std::string& why) {
    KLOG_WARNING("whisper.cpp: backend module {} skipped: {}", file.string(), why);
    std::lock_guard lock(g_scan_mutex);
    g_scan.skipped.push_back({file, why});
}

// The module kind of a file name ("cpu", "vulkan" …), empty for anything else in the folder.
std::string module_kind(const std::string& name) {
    constexpr std::string_view prefix = "libggml-", suffix = ".so";
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size()) return {};
    const auto stem = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const auto kind = stem.substr(0, stem.find('-'));
    if (kind == "cpu") return kind;
    for (const auto known : DEVICE_MODULE_KINDS) {
        if (kind == known) return kind;
    }
    return {};
}

// Loads the best CPU backend whose file is sound and whose start succeeds, and notes the device
// modules for their proof. ggml's own loader opens every candidate to score it, so one truncated
// module (SIGBUS) or a FIFO (a hang) in the folder would end the program, and a top-scoring
// module whose start fails would leave no CPU backend at all.
struct Candidates {
    std::vector<std::filesystem::path> cpu_modules;
};

// Lists the backend folder once and checks the device modules' files (nothing is loaded).
const Candidates& scan_backend_dir() {
    static std::once_flag once;
    static Candidates candidates;
    std::call_once(once, [] {
#if KESMIRA_GGML_BACKEND_DL
        const auto dir = backend_dir();
        std::vector<std::filesystem::path> device_modules;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const auto kind = module_kind(it->path().filename().string());
            if (kind.empty()) continue;
            (kind == "cpu" ? candidates.cpu_modules : device_modules).push_back(it->path());
        }
        if (ec) KLOG_WARNING("whisper.cpp: the backend folder {} cannot be read: {}", dir.string(), ec.message());
        std::sort(candidates.cpu_modules.begin(), candidates.cpu_modules.end());
        std::sort(device_modules.begin(), device_modules.end());
        for (const auto& file : device_modules) {
            if (auto problem = platform::module_file_problem(file)) {
                skip(file, *problem);
                continue;
            }
            std::lock_guard lock(g_scan_mutex);
            g_scan.device_modules.push_back(file);
        }
#endif
    });
    return candidates;
}

// Loads the best CPU backend whose file is sound and whose start succeeds. ggml's own loader
// opens every candidate to score it, so one truncated module (SIGBUS) or a FIFO (a hang) in the
// folder would end the program, and a top-scoring module whose start fails would leave no CPU
// backend at all.
void load_cpu_backend() {
    static std::once_flag once;
    std::call_once(once, [] {
        install_log_route();
#if KESMIRA_GGML_BACKEND_DL
        std::vector<std::pair<int, std::filesystem::path>> scored;
        for (const auto& file : scan_backend_dir().cpu_modules) {
            if (auto problem = platform::module_file_problem(file)) {
                skip(file, *problem);
                continue;
            }
            // Loaded only for the score, and unloaded again.
            std::string why;
            const auto score = platform::call_module_function_once(file, "ggml_backend_score", &why);
            if (!score) {
                skip(file, "cannot be loaded: " + why);
            } else if (*score > 0) {
                scored.emplace_back(*score, file);
            } else {
                KLOG_DEBUG("whisper.cpp: {} needs instructions this processor lacks", file.string());
            }
        }
        std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (const auto& [score, file] : scored) {
            if (ggml_backend_load(file.c_str()) != nullptr) break;
            skip(file, "its start failed (ggml_backend_init gave no backend)");
        }
        // One more module named by ggml's own variable, checked the same way.
        if (auto extra = platform::get_env_nonempty("GGML_BACKEND_PATH")) {
            if (auto problem = platform::module_file_problem(*extra)) {
                skip(*extra, *problem);
            } else if (ggml_backend_load(extra->c_str()) == nullptr) {
                skip(*extra, "its start failed (ggml_backend_init gave no backend)");
            }
        }
        KLOG_DEBUG("whisper.cpp: {} backend devices from {}", ggml_backend_dev_count(), backend_dir().string());
#endif
    });
}

// The device modules whose proof passed, with their devices; runs the proofs not yet known
// (child processes) on first use. Nothing is loaded into this process.
const std::vector<DeviceProof>& device_proofs() {
    static std::once_flag once;
    static std::vector<DeviceProof> proofs;
    std::call_once(once, [] {
        install_log_route();
        scan_backend_dir();
        std::vector<std::filesystem::path> modules;
        {
            std::lock_guard lock(g_scan_mutex);
            modules = g_scan.device_modules;
        }
        for (const auto& module : modules) proofs.push_back(prove_device_module(module));
    });
    return proofs;
}

std::atomic<bool> g_gpu_failed{false};  // a device failed during a job in this process

// The first proven GPU device, as its proof described it.
const DeviceProof* proven_gpu_module() {
    if (g_gpu_failed) return nullptr;
    for (const auto& proof : device_proofs()) {
        if (proof.outcome == DeviceProof::Outcome::Passed && !proof.devices.empty()) return &proof;
    }
    return nullptr;
}

// Loads the proven GPU modules into this process: only when a job is to run on a GPU.
void load_gpu_backends() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& proof : device_proofs()) {
            if (proof.outcome != DeviceProof::Outcome::Passed) continue;
            // The settings the driver needs, and a device list without repeats, as the proof had
            // them; ggml reads them when the module starts. Set once, before any ggml thread reads.
            for (const auto& [name, value] : proof.settings) platform::set_env(name, value);
            if (auto devices = deduplicated_visible_devices()) platform::set_env("GGML_VK_VISIBLE_DEVICES", *devices);
            if (ggml_backend_load(proof.module.c_str()) == nullptr) {
                KLOG_WARNING("whisper.cpp: the proven module {} does not start in this process", proof.module.string());
            }
        }
    });
}

// The module file of a CPU backend is libggml-cpu-<level>.so.
constexpr std::string_view CPU_MODULE_PREFIX = "libggml-cpu-";

EngineDevice describe(ggml_backend_dev_t dev) {
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    EngineDevice device;
    device.name = props.name != nullptr ? props.name : "";
    device.description = props.description != nullptr ? props.description : "";
    device.gpu = props.type == GGML_BACKEND_DEVICE_TYPE_GPU || props.type == GGML_BACKEND_DEVICE_TYPE_IGPU;
    device.memory_total = props.memory_total;
    device.memory_free = props.memory_free;
    return device;
}

// The device whisper.cpp takes when asked for a GPU: the first GPU or integrated GPU loaded.
ggml_backend_dev_t first_gpu() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        auto* dev = ggml_backend_dev_get(i);
        const auto type = ggml_backend_dev_type(dev);
        if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return dev;
    }
    return nullptr;
}

class WhisperCppModel final : public WhisperModel {
public:
    explicit WhisperCppModel(whisper_context* context) : context_(context) {}
    ~WhisperCppModel() override { whisper_free(context_); }

    DecodeOutput run(const std::vector<float>& samples, const DecodeOptions& options,
                     const std::function<void(const EngineSegment&)>& on_segment,
                     const std::atomic<bool>* cancel) override {
        whisper_full_params params =
            whisper_full_default_params(options.greedy ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
        if (!options.greedy) params.beam_search.beam_size = options.beam_size;
        // Never past the model's own window: its positional table ends there.
        if (options.audio_ctx > 0) params.audio_ctx = std::min(options.audio_ctx, whisper_model_n_audio_ctx(context_));
        params.no_timestamps = options.no_timestamps;
        if (options.max_tokens > 0) {
            params.max_tokens = options.max_tokens;
            params.single_segment = true;
        }
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.print_special = false;
        params.n_threads = options.threads > 0 ? options.threads : static_cast<int>(platform::physical_core_count());
        if (!options.temperature_fallback) {
            params.temperature_inc = 0.0f;
            params.greedy.best_of = 1;
        }
        std::string language = options.language.value_or("auto");
        if (language != "auto" && whisper_lang_id(language.c_str()) < 0) {
            throw EngineInvalidArgument("unknown language code '" + language + "'");
        }
        params.language = language.c_str();
        const std::vector<whisper_token> prompt_tokens = compose_prompt(options.vocabulary, options.prompt);
        if (!prompt_tokens.empty()) {
            params.prompt_tokens = prompt_tokens.data();
            params.prompt_n_tokens = static_cast<int>(prompt_tokens.size());
        }
        params.detect_language = false;

        CallbackState state{&on_segment, cancel, nullptr};
        params.new_segment_callback = [](whisper_context* ctx, whisper_state*, int n_new, void* user) {
            auto* s = static_cast<CallbackState*>(user);
            if (s->failure) return;
            const int total = whisper_full_n_segments(ctx);
            for (int i = total - n_new; i < total; ++i) {
                EngineSegment segment;
                segment.start_s = static_cast<double>(whisper_full_get_segment_t0(ctx, i)) / 100.0;
                segment.end_s = static_cast<double>(whisper_full_get_segment_t1(ctx, i)) / 100.0;
                const char* text = whisper_full_get_segment_text(ctx, i);
                segment.text = text != nullptr ? text : "";
                try {
                    (*s->on_segment)(segment);
                } catch (...) {
                    s->failure = std::current_exception();  // stop the run; rethrown after it
                }
            }
        };
        params.new_segment_callback_user_data = &state;
        params.abort_callback = [](void* user) {
            return static_cast<const CallbackState*>(user)->aborting();
        };
        params.abort_callback_user_data = &state;

        int rc = 0;
        running_state = &state;
        try {
            rc = whisper_full(context_, params, samples.data(), static_cast<int>(samples.size()));
        } catch (const std::exception& e) {
            running_state = nullptr;
            // ggml's Vulkan backend reports a lost device or a failed allocation as an exception.
            throw EngineRuntimeError(std::string("the speech engine's device failed: ") + e.what());
        }
        running_state = nullptr;
        if (state.failure) std::rethrow_exception(state.failure);
        if (cancel != nullptr && cancel->load()) throw TranscriptionCancelled();
        if (rc != 0) throw EngineRuntimeError("whisper.cpp failed to process the audio (code " + std::to_string(rc) + ")");
        const int lang = whisper_full_lang_id(context_);
        DecodeOutput output;
        output.language = lang >= 0 ? whisper_lang_str(lang) : language;
        return output;
    }

private:
    std::vector<whisper_token> tokens_of(const std::string& text) const {
        if (text.empty()) return {};
        std::vector<whisper_token> tokens(text.size() + 8);
        int count = whisper_tokenize(context_, text.c_str(), tokens.data(), static_cast<int>(tokens.size()));
        if (count < 0) {
            tokens.resize(static_cast<size_t>(-count));
            count = whisper_tokenize(context_, text.c_str(), tokens.data(), static_cast<int>(tokens.size()));
        }
        tokens.resize(static_cast<size_t>(std::max(0, count)));
        return tokens;
    }

    // The glossary's terms (as many whole ones as fit in their share) and then the end of the
    // text said before. The decoder keeps at most half its text context as the prompt, cutting
    // from the front: measured here so that neither part pushes the other out.
    std::vector<whisper_token> compose_prompt(const std::vector<std::string>& vocabulary,
                                              const std::string& previous) const {
        const size_t budget = static_cast<size_t>(std::max(0, whisper_n_text_ctx(context_) / 2 - 1));
        std::vector<whisper_token> previous_tokens = tokens_of(previous);
        std::vector<whisper_token> prompt;
        if (!vocabulary.empty()) {
            const size_t share = previous_tokens.empty() ? budget : budget / 2;
            std::string listed;
            for (const auto& term : vocabulary) {
                if (term.empty()) continue;
                const std::string longer = listed.empty() ? term : listed + "、" + term;
                if (tokens_of(longer + "。").size() > share) break;
                listed = longer;
            }
            if (!listed.empty()) prompt = tokens_of(listed + "。");
        }
        const size_t room = budget > prompt.size() ? budget - prompt.size() : 0;
        if (previous_tokens.size() > room) {
            previous_tokens.erase(previous_tokens.begin(),
                                  previous_tokens.end() - static_cast<std::ptrdiff_t>(room));
        }
        prompt.insert(prompt.end(), previous_tokens.begin(), previous_tokens.end());
        return prompt;
    }

    whisper_context* context_;
};

class WhisperCppBackend final : public WhisperBackend {
public:
    // Nothing is loaded until a model is: an idle program needs no backend nor graphics driver.
    WhisperCppBackend() { install_log_route(); }

    std::unique_ptr<WhisperModel> load(const std::filesystem::path& model_file, Device device,
                                       ComputeType compute_type) override {
        load_cpu_backend();
        if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
            const auto dir = backend_dir();
            throw EngineRuntimeError("the speech engine has no CPU backend for this processor" +
                                     (dir.empty() ? std::string() : " (none loads from " + dir.string() + ")"));
        }
        if (device == Device::Cuda) {
            // whisper.cpp would quietly run on the CPU; report it so the caller's fallback decides.
            if (proven_gpu_module() == nullptr) {
                throw EngineRuntimeError(
                    "CUDA device requested, but this build of whisper.cpp has no usable GPU backend");
            }
            load_gpu_backends();
            auto* gpu = first_gpu();
            if (gpu == nullptr) throw EngineRuntimeError("the proven GPU backend does not start in this process");
            ggml_backend_t probe = ggml_backend_dev_init(gpu, nullptr);
            if (probe == nullptr) {
                throw EngineRuntimeError(std::string("the GPU device ") + ggml_backend_dev_name(gpu) + " (" +
                                         ggml_backend_dev_description(gpu) + ") cannot be started");
            }
            ggml_backend_free(probe);
        }
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = device == Device::Cuda;
        // Flash attention is faster on the CPU too (measured with bench/transcribe_vs_whisper_cli.sh);
        // on a GPU the plain-arithmetic retry goes without it.
        params.flash_attn = device == Device::Cpu || compute_type == ComputeType::Int8Float16;
        check_model_layout(model_file);
        whisper_context* context = nullptr;
        try {
            context = whisper_init_from_file_with_params(model_file.c_str(), params);
        } catch (const std::exception& e) {
            // A damaged file can make the loader throw (e.g. absurd sizes); it is outside input.
            throw EngineRuntimeError("the model file " + model_file.string() + " is damaged or not a whisper.cpp model (" +
                                     e.what() + ")");
        }
        if (context == nullptr) {
            throw EngineRuntimeError("cannot load the model file " + model_file.string() +
                                     " (not a whisper.cpp model, or damaged)");
        }
        return std::make_unique<WhisperCppModel>(context);
    }

    bool has_gpu_backend() override { return proven_gpu_module() != nullptr; }

    std::optional<EngineDevice> gpu_device() override {
        const auto* proof = proven_gpu_module();
        if (proof == nullptr) return std::nullopt;
        return proof->devices.front();
    }

    void gpu_failed(const std::string& why) override {
        const auto* proof = proven_gpu_module();
        if (proof == nullptr) return;
        g_gpu_failed = true;
        record_device_failure(proof->module, why);
    }
};

// A few seconds of quiet noise: what the proof decodes.
std::vector<float> proof_samples() {
    std::vector<float> samples(2 * 16000);
    std::uint32_t noise = 4321;
    for (auto& sample : samples) {
        noise = noise * 1664525u + 1013904223u;
        sample = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.02f;
    }
    return samples;
}

}  // namespace

int run_device_proof(const std::filesystem::path& module) {
    // The parent reads only the answer on standard output; the engine's errors go to standard error.
    whisper_log_set(
        [](ggml_log_level level, const char* text, void*) {
            if (level == GGML_LOG_LEVEL_ERROR && text != nullptr) std::fputs(text, stderr);
        },
        nullptr);
    try {
        load_cpu_backend();
        if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
            std::fputs("no CPU backend loads\n", stderr);
            return 2;
        }
        if (auto problem = platform::module_file_problem(module)) {
            std::fprintf(stderr, "%s: %s\n", module.c_str(), problem->c_str());
            return 3;
        }
        // A module that does not start (no driver installed, a device list naming none) has no
        // device to offer: not a fault of the driver's.
        ggml_backend_reg_t reg = nullptr;
        std::string note = "the module does not start";
        try {
            reg = ggml_backend_load(module.c_str());
        } catch (const std::exception& e) {
            note += std::string(": ") + e.what();
        }
        nlohmann::json devices = nlohmann::json::array();
        if (reg == nullptr) {
            std::printf("%s\n", nlohmann::json{{"devices", devices}, {"note", note}}.dump().c_str());
            return 0;
        }
        for (size_t i = 0; i < ggml_backend_reg_dev_count(reg); ++i) {
            const auto device = describe(ggml_backend_reg_dev_get(reg, i));
            if (!device.gpu) continue;
            devices.push_back({{"name", device.name},
                               {"description", device.description},
                               {"memory_total", device.memory_total},
                               {"memory_free", device.memory_free}});
        }
        if (!devices.empty()) {
            // A tiny model through the paths a transcription takes on the GPU: language
            // detection, the beam and single-token greedy steps.
            const auto file = std::filesystem::temp_directory_path() /
                              ("kesmira-device-proof-" + std::to_string(::getpid()) + ".bin");
            struct Remove {
                std::filesystem::path path;
                ~Remove() {
                    std::error_code ec;
                    std::filesystem::remove(path, ec);
                }
            } remove{file};
            write_random_whisper_model(file, minimal_shape(), WeightType::F16);
            whisper_context_params params = whisper_context_default_params();
            params.use_gpu = true;
            whisper_context* context = whisper_init_from_file_with_params(file.c_str(), params);
            if (context == nullptr) {
                std::fputs("a model does not load on the device\n", stderr);
                return 5;
            }
            WhisperCppModel model(context);
            const auto samples = proof_samples();
            DecodeOptions options;
            options.threads = 2;
            options.temperature_fallback = false;
            options.max_tokens = 4;
            options.beam_size = 2;
            model.run(samples, options, [](const EngineSegment&) {}, nullptr);
            options.greedy = true;
            options.language = "en";
            model.run(samples, options, [](const EngineSegment&) {}, nullptr);
        }
        std::printf("%s\n", nlohmann::json{{"devices", devices}}.dump().c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

EngineHardware engine_hardware() {
    load_cpu_backend();
    EngineHardware hardware;
    hardware.backend_dir = backend_dir();
    for (const auto& proof : device_proofs()) {
        if (proof.outcome == DeviceProof::Outcome::Failed) {
            hardware.unused_devices.push_back({proof.module, proof.why});
        } else if (proof.outcome == DeviceProof::Outcome::Passed && !g_gpu_failed) {
            for (const auto& device : proof.devices) hardware.devices.push_back(device);
            std::string settings;
            for (const auto& [name, value] : proof.settings) settings += (settings.empty() ? "" : " ") + name + "=" + value;
            if (!settings.empty()) hardware.adjusted_devices.push_back({proof.module, settings});
        }
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        auto device = describe(ggml_backend_dev_get(i));
        if (!device.gpu) hardware.devices.push_back(std::move(device));  // the GPUs came from their proofs
    }
    {
        std::lock_guard lock(g_scan_mutex);
        hardware.skipped_modules = g_scan.skipped;
    }
    if (auto* cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        // The registry object lives in the module that was loaded: its file names the level.
        const auto file = platform::library_file_of(ggml_backend_dev_backend_reg(cpu));
        const std::string name = file ? file->filename().string() : "";
        if (name.starts_with(CPU_MODULE_PREFIX) && name.size() > CPU_MODULE_PREFIX.size()) {
            hardware.cpu_backend_file = *file;
            const auto level = name.substr(CPU_MODULE_PREFIX.size());
            hardware.cpu_variant = level.substr(0, level.find('.'));
        } else {
            hardware.cpu_variant = "native";
        }
    }
    return hardware;
}

std::string engine_device_label(const EngineHardware& hardware) {
    // The engine computes on the first GPU device when there is one (its devices come GPUs first).
    for (const auto& device : hardware.devices) {
        if (device.gpu) return "GPU " + device.name + " (" + device.description + ")";
    }
    return hardware.cpu_variant.empty() ? std::string("CPU") : "CPU " + hardware.cpu_variant;
}

const char* device_name(Device device) { return device == Device::Cuda ? "cuda" : "cpu"; }

const char* compute_type_name(ComputeType type) { return type == ComputeType::Int8Float16 ? "int8_float16" : "int8"; }

std::shared_ptr<WhisperBackend> make_whisper_cpp_backend() { return std::make_shared<WhisperCppBackend>(); }

}  // namespace kesmira::speech

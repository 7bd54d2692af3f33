// The only file that includes whisper.h. whisper_context is not thread-safe: one run at a time per
// model, which WhisperTranscriber's lock guarantees.
#include <ggml-backend.h>
#include <ggml.h>
#include <whisper.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>

#include "core/logging.h"
#include "speech/whisper_engine.h"

namespace kesmira::speech {
namespace {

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
    log_foreign(mapped, "whisper.cpp", line);
}

void install_log_route() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(route_whisper_log, nullptr); });
}

struct CallbackState {
    const std::function<void(const EngineSegment&)>* on_segment;
    const std::atomic<bool>* cancel;
    std::exception_ptr failure;
};

class WhisperCppModel final : public WhisperModel {
public:
    explicit WhisperCppModel(whisper_context* context) : context_(context) {}
    ~WhisperCppModel() override { whisper_free(context_); }

    DecodeOutput run(const std::vector<float>& samples, const DecodeOptions& options,
                     const std::function<void(const EngineSegment&)>& on_segment,
                     const std::atomic<bool>* cancel) override {
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
        params.beam_search.beam_size = options.beam_size;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.print_special = false;
        if (options.threads > 0) params.n_threads = options.threads;
        if (!options.temperature_fallback) {
            params.temperature_inc = 0.0f;
            params.greedy.best_of = 1;
        }
        std::string language = options.language.value_or("auto");
        if (language != "auto" && whisper_lang_id(language.c_str()) < 0) {
            throw EngineInvalidArgument("unknown language code '" + language + "'");
        }
        params.language = language.c_str();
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
            auto* s = static_cast<CallbackState*>(user);
            return s->failure != nullptr || (s->cancel != nullptr && s->cancel->load());
        };
        params.abort_callback_user_data = &state;

        const int rc = whisper_full(context_, params, samples.data(), static_cast<int>(samples.size()));
        if (state.failure) std::rethrow_exception(state.failure);
        if (cancel != nullptr && cancel->load()) throw TranscriptionCancelled();
        if (rc != 0) throw EngineRuntimeError("whisper.cpp failed to process the audio (code " + std::to_string(rc) + ")");
        const int lang = whisper_full_lang_id(context_);
        DecodeOutput output;
        output.language = lang >= 0 ? whisper_lang_str(lang) : language;
        return output;
    }

private:
    whisper_context* context_;
};

// Walks the layout of a ggml Whisper model file (header, mel filters, vocabulary, tensors) without
// reading the weights, and throws when it does not hold together. whisper.cpp itself loads a
// file whose tensors are missing as an "empty model" and reads a cut-off tensor without noticing;
// a model file given by path is outside input.
void check_model_layout(const std::filesystem::path& model_file) {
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
        if (bytes > file_size || at + bytes > file_size) throw damaged(std::string("it ends inside the ") + what);
        in.seekg(static_cast<std::streamoff>(bytes), std::ios::cur);
    };
    if (static_cast<std::uint32_t>(read_i32("header")) != 0x67676d6c) throw damaged("no ggml header");
    std::int32_t hparams[11];
    for (auto& value : hparams) value = read_i32("header");
    for (int i = 0; i < 10; ++i) {
        if (hparams[i] <= 0 || hparams[i] > 1000000) throw damaged("implausible model dimensions");
    }
    const std::int32_t n_mel = read_i32("mel filters"), n_fft = read_i32("mel filters");
    if (n_mel <= 0 || n_fft <= 0 || n_mel > 10000 || n_fft > 100000) throw damaged("implausible mel filters");
    skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4u, "mel filters");
    const std::int32_t n_vocab = read_i32("vocabulary");
    if (n_vocab < 0 || n_vocab > 1000000) throw damaged("implausible vocabulary size");
    for (std::int32_t i = 0; i < n_vocab; ++i) {
        const std::int32_t length = read_i32("vocabulary");
        if (length < 0 || length > 4096) throw damaged("implausible token length");
        skip(static_cast<std::uint64_t>(length), "vocabulary");
    }
    int tensors = 0;
    while (static_cast<std::uint64_t>(in.tellg()) < file_size) {
        const std::int32_t n_dims = read_i32("tensor header"), name_length = read_i32("tensor header");
        const std::int32_t type = read_i32("tensor header");
        if (n_dims < 1 || n_dims > 4 || name_length < 1 || name_length > 1024 || type < 0 || type >= GGML_TYPE_COUNT ||
            ggml_type_size(static_cast<ggml_type>(type)) == 0) {
            throw damaged("implausible tensor header");
        }
        std::int64_t ne[4] = {1, 1, 1, 1};
        for (int d = 0; d < n_dims; ++d) {
            ne[d] = read_i32("tensor header");
            if (ne[d] <= 0) throw damaged("implausible tensor shape");
        }
        if (ne[0] % ggml_blck_size(static_cast<ggml_type>(type)) != 0) throw damaged("implausible tensor shape");
        skip(static_cast<std::uint64_t>(name_length), "tensor header");
        const std::uint64_t bytes = static_cast<std::uint64_t>(ggml_row_size(static_cast<ggml_type>(type), ne[0])) *
                                    static_cast<std::uint64_t>(ne[1] * ne[2] * ne[3]);
        skip(bytes, "weights (the file is cut off)");
        ++tensors;
    }
    if (tensors == 0) throw damaged("it holds no weights");
}

class WhisperCppBackend final : public WhisperBackend {
public:
    WhisperCppBackend() { install_log_route(); }

    std::unique_ptr<WhisperModel> load(const std::filesystem::path& model_file, Device device,
                                       ComputeType compute_type) override {
        if (device == Device::Cuda && !has_gpu_backend()) {
            // whisper.cpp would quietly run on the CPU; report it so the caller's fallback decides.
            throw EngineRuntimeError("CUDA device requested, but this build of whisper.cpp has no usable GPU backend");
        }
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = device == Device::Cuda;
        params.flash_attn = compute_type == ComputeType::Int8Float16;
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

    bool has_gpu_backend() override {
        for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
            const auto type = ggml_backend_dev_type(ggml_backend_dev_get(i));
            if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) return true;
        }
        return false;
    }
};

}  // namespace

const char* device_name(Device device) { return device == Device::Cuda ? "cuda" : "cpu"; }

const char* compute_type_name(ComputeType type) { return type == ComputeType::Int8Float16 ? "int8_float16" : "int8"; }

std::shared_ptr<WhisperBackend> make_whisper_cpp_backend() { return std::make_shared<WhisperCppBackend>(); }

}  // namespace kesmira::speech

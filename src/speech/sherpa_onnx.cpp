/*
 * Opens the sherpa-onnx library at run time, binds its C functions into one table and runs speech
 * detection and diarization through it. require_library fills the table once, and api() calls it
 * first, so detect_speech, diarize and the VadStream constructor need no setup. The remaining
 * VadStream methods read the table directly, relying on that constructor having run. Native
 * objects are built from zeroed configs, their findings are copied into the program's own types,
 * and the library's own destroy functions free them.
 */
#include "speech/sherpa_onnx.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/install_layout.h"
#include "core/logging.h"
#include "platform/environment.h"
#include "platform/shared_library.h"

#ifndef KESMIRA_SHERPA_ONNX_DEFAULT_DIR
#define KESMIRA_SHERPA_ONNX_DEFAULT_DIR ""
#endif
#ifndef KESMIRA_SILERO_VAD_DEFAULT_MODEL
#define KESMIRA_SILERO_VAD_DEFAULT_MODEL ""
#endif

namespace kesmira::speech::sherpa {
namespace {

// The library ships no header. These layouts are those of version 2.0.3 on x86-64, established by
// experiment; the version is checked before any of them is handed over. Configs are zeroed so
// every field not set here keeps the library's default.
struct SileroVadConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};
struct VadModelConfig {
    SileroVadConfig silero_vad;
    std::int32_t sample_rate;
    std::int32_t num_threads;
    const char* provider;
    std::int32_t debug;
    SileroVadConfig ten_vad;  // same shape; unused
};
// SileroVadConfig is an 8-byte pointer plus five 4-byte fields, 28 bytes padded to 32, so
// sample_rate lands at 0x20. debug at 0x30 is followed by 4 bytes of padding, ten_vad starts at
// 0x38, and 0x38 + 0x20 gives 0x58.
static_assert(offsetof(VadModelConfig, sample_rate) == 0x20 && offsetof(VadModelConfig, provider) == 0x28 &&
              offsetof(VadModelConfig, ten_vad) == 0x38 && sizeof(VadModelConfig) == 0x58);
// start and n count samples, not seconds. The library allocates the segment, so it goes back
// through destroy_speech_segment, never delete or free.
struct SpeechSegment {
    std::int32_t start;
    float* samples;
    std::int32_t n;
};

struct DiarizationConfig {
    const char* segmentation_model;
    float window_shift_ratio;
    std::int32_t segmentation_num_threads;
    std::int32_t segmentation_debug;
    const char* segmentation_provider;
    const char* embedding_model;
    std::int32_t embedding_num_threads;
    std::int32_t embedding_debug;
    const char* embedding_provider;
    std::int32_t num_clusters;
    float threshold;
    std::int32_t compute_confidence;
    float min_duration_on;
    float min_duration_off;
};
// The segmentation fields end at 20 and the provider pointer is aligned to 24, which puts
// embedding_model at 32. The last float ends at 76, padded to 80. Swapping two equal-sized
// neighbours such as compute_confidence and min_duration_on would still pass, so their order must
// be kept by hand.
static_assert(offsetof(DiarizationConfig, embedding_model) == 32 && offsetof(DiarizationConfig, num_clusters) == 56 &&
              offsetof(DiarizationConfig, min_duration_off) == 72 && sizeof(DiarizationConfig) == 80);
// result_sorted returns an array of these, so the 16-byte size matters as much as the offsets: a
// wrong size would misread the entries after the first.
struct DiarizationSegment {
    float start;
    float end;
    std::int32_t speaker;
    float confidence;
};

// The void* handles are opaque and easy to mix up: detectors, diarizers and results each have
// their own destroy function. bind pairs a symbol name with a member, so the signatures here must
// match the library's.
struct Api {
    const char* (*version)();
    void* (*create_vad)(const VadModelConfig*, float buffer_size_s);
    void (*destroy_vad)(void*);
    void (*vad_accept)(void*, const float*, std::int32_t);
    std::int32_t (*vad_empty)(void*);
    const SpeechSegment* (*vad_front)(void*);
    void (*vad_pop)(void*);
    void (*vad_flush)(void*);
    std::int32_t (*vad_detected)(void*);
    void (*destroy_speech_segment)(const SpeechSegment*);
    void* (*create_diarizer)(const DiarizationConfig*);
    void (*destroy_diarizer)(void*);
    std::int32_t (*diarizer_sample_rate)(void*);
    void* (*diarize)(void*, const float*, std::int32_t);
    std::int32_t (*result_segment_count)(void*);
    const DiarizationSegment* (*result_sorted)(void*);
    void (*destroy_segments)(const DiarizationSegment*);
    void (*destroy_result)(void*);
};

std::mutex g_load_mutex;
// Null until a load has fully succeeded, then set once and not changed again, which is why
// references to the table may be kept.
const Api* g_api = nullptr;

const Api& api() {
    require_library();
    return *g_api;
}

}  // namespace

// The folder from the environment is returned untested: a wrong one does not fall through to the
// installed copy but makes require_library fail with that path in its message.
std::filesystem::path library_dir() {
    if (auto dir = platform::get_env_nonempty("KESMIRA_SHERPA_ONNX_DIR")) return *dir;
    if (auto installed = installed_entry(std::filesystem::path(INSTALLED_LIBRARY_DIR) / LIBRARY_FILE)) {
        // The lookup is for the library file, while callers want its folder: require_library
        // appends LIBRARY_FILE again.
        return installed->parent_path();
    }
    return KESMIRA_SHERPA_ONNX_DEFAULT_DIR;
}

std::filesystem::path silero_vad_model() {
    if (auto file = platform::get_env_nonempty("KESMIRA_SILERO_VAD_MODEL")) return *file;
    if (auto installed = installed_entry(std::filesystem::path(INSTALLED_DATA_DIR) / SILERO_VAD_MODEL_FILE)) {
        return *installed;
    }
    return KESMIRA_SILERO_VAD_DEFAULT_MODEL;
}

// A failed load leaves g_api null, so the next call tries again from the start. Concurrent first
// callers wait on the mutex and then find the table ready.
void require_library() {
    std::lock_guard lock(g_load_mutex);
    if (g_api != nullptr) return;
    const auto file = library_dir() / LIBRARY_FILE;
    // Never unloaded: detectors may be alive on other threads until the process ends.
    std::string why;
    auto library = platform::SharedLibrary::open(file, &why);
    if (!library) throw std::runtime_error("cannot load " + file.string() + ": " + why);
    auto loaded = std::make_unique<Api>();
    // Bound and checked ahead of the other functions, so a different version is reported as such
    // and not as a missing symbol.
    library->bind("SherpaOnnxGetVersionStr", loaded->version);
    // Building a std::string from a null pointer is undefined, hence the test.
    const std::string version = loaded->version() != nullptr ? loaded->version() : "";
    if (version != REQUIRED_VERSION) {
        throw std::runtime_error(file.string() + " is version " + version + "; this program needs " + REQUIRED_VERSION);
    }
    library->bind("SherpaOnnxCreateVoiceActivityDetector", loaded->create_vad);
    library->bind("SherpaOnnxDestroyVoiceActivityDetector", loaded->destroy_vad);
    library->bind("SherpaOnnxVoiceActivityDetectorAcceptWaveform", loaded->vad_accept);
    library->bind("SherpaOnnxVoiceActivityDetectorEmpty", loaded->vad_empty);
    library->bind("SherpaOnnxVoiceActivityDetectorFront", loaded->vad_front);
    library->bind("SherpaOnnxVoiceActivityDetectorPop", loaded->vad_pop);
    library->bind("SherpaOnnxVoiceActivityDetectorFlush", loaded->vad_flush);
    library->bind("SherpaOnnxVoiceActivityDetectorDetected", loaded->vad_detected);
    library->bind("SherpaOnnxDestroySpeechSegment", loaded->destroy_speech_segment);
    library->bind("SherpaOnnxCreateOfflineSpeakerDiarization", loaded->create_diarizer);
    library->bind("SherpaOnnxDestroyOfflineSpeakerDiarization", loaded->destroy_diarizer);
    library->bind("SherpaOnnxOfflineSpeakerDiarizationGetSampleRate", loaded->diarizer_sample_rate);
    library->bind("SherpaOnnxOfflineSpeakerDiarizationProcess", loaded->diarize);
    library->bind("SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments", loaded->result_segment_count);
    library->bind("SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime", loaded->result_sorted);
    library->bind("SherpaOnnxOfflineSpeakerDiarizationDestroySegment", loaded->destroy_segments);
    library->bind("SherpaOnnxOfflineSpeakerDiarizationDestroyResult", loaded->destroy_result);
    // Published last, so a half-bound table is never visible. release() gives up ownership, and
    // the table stays for the life of the process.
    g_api = loaded.release();
    KLOG_INFO("sherpa-onnx: Loaded version {} from {}", version, file.string());
}

namespace {

void* create_detector(const Api& lib, const std::filesystem::path& model, const VadSettings& settings) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as missing.
    if (!std::filesystem::is_regular_file(model, ec)) {
        throw std::runtime_error("the speech detection model is missing: " + model.string());
    }
    // A named string, because c_str() of a temporary would dangle before create_vad reads it.
    const std::string model_text = model.string();
    VadModelConfig config;
    std::memset(&config, 0, sizeof config);
    config.silero_vad.model = model_text.c_str();
    config.silero_vad.threshold = settings.threshold;
    config.silero_vad.min_silence_duration = settings.min_silence_s;
    config.silero_vad.min_speech_duration = settings.min_speech_s;
    config.silero_vad.window_size = static_cast<std::int32_t>(VadStream::WINDOW_SAMPLES);
    config.silero_vad.max_speech_duration = settings.max_speech_s;
    config.sample_rate = 16000;
    config.num_threads = 1;
    config.provider = "cpu";
    // A 60 s buffer is 960,000 samples at 16 kHz, three times the default max_speech_s.
    void* detector = lib.create_vad(&config, 60.0f);
    if (detector == nullptr) throw std::runtime_error("the speech detector could not be built from " + model_text);
    return detector;
}

// Speech segments the detector has closed are not used by a stream; freeing them keeps its
// memory flat.
void discard_segments(const Api& lib, void* detector) {
    // Freeing the segment does not take it off the queue. The pop does that, and it runs even when
    // front gives null, or the loop would not advance.
    while (lib.vad_empty(detector) == 0) {
        if (const SpeechSegment* segment = lib.vad_front(detector)) lib.destroy_speech_segment(segment);
        lib.vad_pop(detector);
    }
}

}  // namespace

// create_detector throws instead of returning null, so a constructed stream holds a working
// detector.
VadStream::VadStream(const std::filesystem::path& model, const VadSettings& settings)
    : detector_(create_detector(api(), model, settings)) {}

VadStream::~VadStream() {
    if (detector_ != nullptr) g_api->destroy_vad(detector_);
}

bool VadStream::accept(const float* samples, size_t count) {
    const Api& lib = *g_api;
    // Samples beyond one window are ignored, not queued: of 800 samples the first 512 are fed.
    // Callers must split their audio themselves.
    lib.vad_accept(detector_, samples, static_cast<std::int32_t>(std::min(count, WINDOW_SAMPLES)));
    // This is the detector's current state, so speech still in progress counts, before a segment
    // has closed.
    const bool speech = lib.vad_detected(detector_) != 0;
    discard_segments(lib, detector_);
    return speech;
}

std::vector<SampleRange> detect_speech(const std::filesystem::path& model, const std::vector<float>& samples,
                                       const VadSettings& settings, const std::atomic<bool>* cancel) {
    const Api& lib = api();
    // The deleter covers the early return on cancel as well as exceptions.
    std::unique_ptr<void, void (*)(void*)> detector(create_detector(lib, model, settings), lib.destroy_vad);

    std::vector<SampleRange> found;
    auto drain = [&] {
        while (lib.vad_empty(detector.get()) == 0) {
            const SpeechSegment* segment = lib.vad_front(detector.get());
            if (segment != nullptr) {
                // Widened before the addition so the end cannot overflow 32 bits. A start of 16000
                // with n = 8000 gives {16000, 24000}, speech from 1.0 s to 1.5 s.
                found.push_back({segment->start, static_cast<std::int64_t>(segment->start) + segment->n});
                lib.destroy_speech_segment(segment);
            }
            lib.vad_pop(detector.get());
        }
    };
    // One model window per call: handed larger blocks, the detector runs its windows over a block
    // as one stretch and dates the speech it finds there late.
    constexpr size_t BLOCK = 512;
    for (size_t offset = 0; offset < samples.size(); offset += BLOCK) {
        // Polled once per 32 blocks, 16,384 samples or about a second of audio, starting at offset
        // 0. Returning here skips the flush, so speech still open is left out.
        if (offset % (BLOCK * 32) == 0 && cancel != nullptr && cancel->load()) return found;
        // The last block may be short: 1300 samples go in as 512, 512 and 276.
        const size_t n = std::min(BLOCK, samples.size() - offset);
        lib.vad_accept(detector.get(), samples.data() + offset, static_cast<std::int32_t>(n));
        drain();
    }
    // Closes speech that runs up to the end of the audio; without it and the second drain that
    // segment would be lost.
    lib.vad_flush(detector.get());
    drain();
    return found;
}

std::vector<RawTurn> diarize(const DiarizationSettings& settings, const std::vector<float>& samples) {
    const Api& lib = api();
    // The library takes a 32-bit count; at 16 kHz the limit is about 37 hours.
    if (samples.size() > static_cast<size_t>(INT32_MAX)) throw std::runtime_error("the recording is too long to diarize");
    const std::string segmentation = settings.segmentation_model.string();
    const std::string embedding = settings.embedding_model.string();
    DiarizationConfig config;
    std::memset(&config, 0, sizeof config);
    config.segmentation_model = segmentation.c_str();
    config.segmentation_num_threads = settings.threads;
    config.segmentation_provider = "cpu";
    config.embedding_model = embedding.c_str();
    config.embedding_num_threads = settings.threads;
    config.embedding_provider = "cpu";
    config.num_clusters = settings.num_clusters;
    config.threshold = settings.threshold;
    config.min_duration_on = settings.min_duration_on_s;
    config.min_duration_off = settings.min_duration_off_s;
    std::unique_ptr<void, void (*)(void*)> diarizer(lib.create_diarizer(&config), lib.destroy_diarizer);
    if (!diarizer) throw std::runtime_error("sherpa-onnx could not build the diarizer from the models");
    // The process call passes no sample rate, so a model expecting another one would misread the
    // audio and its times.
    const int rate = lib.diarizer_sample_rate(diarizer.get());
    if (rate != 16000) throw std::runtime_error("the diarization models take " + std::to_string(rate) + " Hz audio, not 16000 Hz");

    // Declared after the diarizer, so it is destroyed before it.
    std::unique_ptr<void, void (*)(void*)> result(
        lib.diarize(diarizer.get(), samples.data(), static_cast<std::int32_t>(samples.size())), lib.destroy_result);
    if (!result) throw std::runtime_error("sherpa-onnx returned no diarization result");
    const int count = lib.result_segment_count(result.get());
    std::vector<RawTurn> turns;
    if (count <= 0) return turns;
    // A separate allocation from the result, released by destroy_segments once the turns are
    // copied.
    const DiarizationSegment* sorted = lib.result_sorted(result.get());
    if (sorted == nullptr) return turns;
    turns.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) turns.push_back({sorted[i].start, sorted[i].end, sorted[i].speaker});
    lib.destroy_segments(sorted);
    return turns;
}

}  // namespace kesmira::speech::sherpa

/*
 * Diarizes recordings in child processes and checks what they send back. The public calls take one
 * lock, make sure initialize has succeeded, and go through process_locked to run_worker, which
 * pipes a JSON header line and raw floats to a worker and returns its standard output;
 * parse_worker_answer then validates the turns. run_diarization_worker is the other end of that
 * pipe, so the header keys, the sample format and the answer's shape must change on both sides
 * together. Worker failures come back as exceptions, with the last line of its standard error
 * attached when it crashed or exited with a failure.
 */
#include "speech/speaker_diarization.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "core/json_input.h"
#include "core/logging.h"
#include "core/text.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "speech/media_decoder.h"
#include "speech/model_manager.h"
#include "speech/sherpa_onnx.h"
#include "speech/whisper_engine.h"

namespace kesmira::speech {
namespace {

// Used only if initialize returns false without having stored a reason.
constexpr const char* NOT_INITIALIZED = "話者分離が初期化されていません";
// Far more than any meeting; an answer claiming more is not believed.
constexpr int MAX_SPEAKERS = 1000;
// Bounds what the worker buffers while looking for the newline that ends the header.
constexpr size_t MAX_HEADER_BYTES = 64 * 1024;

double round2(double value) { return std::round(value * 100.0) / 100.0; }

// Signal 11 gives "SIGSEGV"; a number without an abbreviation is shown as the number itself.
std::string signal_name(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : std::to_string(signal);
}

// The worker's own explanation: the last line it wrote to standard error.
std::string last_line(const std::string& text) {
    // Stripped before the search, or the newline that ends the output would be found and leave an
    // empty last line: "a\nb\n" gives "b".
    std::string_view rest = strip(text);
    const auto newline = rest.find_last_of('\n');
    if (newline != std::string_view::npos) rest.remove_prefix(newline + 1);
    return excerpt(without_control_chars(strip(rest)), 300);
}

}  // namespace

namespace {

std::mutex g_worker_program_mutex;
std::optional<std::filesystem::path> g_worker_program;

std::string worker_program() {
    std::lock_guard lock(g_worker_program_mutex);
    if (g_worker_program) return g_worker_program->string();
    const auto self = platform::executable_path();
    // On Linux this link leads to the running executable, so it serves when the real path cannot
    // be found.
    return self ? self->string() : "/proc/self/exe";
}

}  // namespace

// Call this before the first use of diarization(): the SpeakerDiarization constructor copies the
// program into its command, so instances that already exist keep the old one.
void set_diarization_worker_program(const std::filesystem::path& program) {
    std::lock_guard lock(g_worker_program_mutex);
    g_worker_program = program;
}

SpeakerDiarization::SpeakerDiarization() : SpeakerDiarization(Options{}) {}

// Only fills in defaults and joins paths; models are fetched and tested in initialize. The model
// manager is borrowed and must outlive this object.
SpeakerDiarization::SpeakerDiarization(Options options) : options_(std::move(options)) {
    if (options_.models == nullptr) options_.models = &model_manager();
    if (options_.worker_command.empty()) options_.worker_command = {worker_program(), DIARIZATION_WORKER_COMMAND};
    segmentation_path_ = options_.models->base_dir() / SEGMENTATION_MODEL_FILE;
    embedding_path_ = options_.models->base_dir() / EMBEDDING_MODEL_FILE;
}

// Shares the lock with processing, so a call from another thread waits until a running diarization
// ends. The same holds for init_error.
bool SpeakerDiarization::is_initialized() const {
    std::lock_guard lock(mutex_);
    return initialized_;
}

std::optional<std::string> SpeakerDiarization::init_error() const {
    std::lock_guard lock(mutex_);
    return init_error_;
}

// Goes from downloading the models, through the library and the two files, to a trial worker, so
// the stored reason names the first step that failed. A failure is not final: initialized_ stays
// false and the next call starts over.
bool SpeakerDiarization::initialize(const std::atomic<bool>* cancel) {
    std::lock_guard lock(mutex_);
    if (initialized_) return true;
    auto fail = [&](const std::string& why) {
        init_error_ = why;
        KLOG_ERROR("SpeakerDiarization: {}", why);
        return false;
    };
    try {
        options_.models->ensure_models(cancel);
    } catch (const TranscriptionCancelled&) {
        throw;
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to ensure diarization models: {}", e.what());
        init_error_ = std::string("モデルの準備に失敗: ") + e.what();
        return false;
    }
    try {
        // Loads the library into this process but hands it no model, so a bad model file cannot
        // harm this process here.
        sherpa::require_library();
    } catch (const std::exception& e) {
        return fail(std::string("sherpa-onnx がインストールされていません: ") + e.what());
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(segmentation_path_, ec)) {
        return fail("セグメンテーションモデルが見つかりません: " + segmentation_path_.string());
    }
    if (!std::filesystem::is_regular_file(embedding_path_, ec)) {
        return fail("埋め込みモデルが見つかりません: " + embedding_path_.string());
    }
    KLOG_INFO("Initializing sherpa-onnx OfflineSpeakerDiarization...");
    try {
        // A worker builds the diarizer once without audio: models it cannot load fail here.
        run_worker({}, true, cancel);
    } catch (const TranscriptionCancelled&) {
        throw;
    } catch (const std::exception& e) {
        return fail(std::string("話者分離の初期化に失敗: ") + e.what());
    }
    initialized_ = true;
    init_error_.reset();
    KLOG_INFO("SpeakerDiarization initialized successfully");
    return true;
}

std::vector<SpeakerTurn> SpeakerDiarization::process_file(const std::filesystem::path& audio_path,
                                                          const std::atomic<bool>* cancel) {
    // initialize locks the same mutex again on this thread, which is why it is recursive; a plain
    // std::mutex would deadlock.
    std::lock_guard lock(mutex_);
    if (!initialize(cancel)) throw std::runtime_error(init_error_.value_or(NOT_INITIALIZED));
    try {
        return process_locked(decode_audio_16k_mono(audio_path, cancel), audio_path.string(), cancel);
    } catch (const TranscriptionCancelled&) {
        throw;
    } catch (const MediaError& e) {
        KLOG_ERROR("Error during diarization: {}", e.what());
        throw;
    }
}

std::vector<SpeakerTurn> SpeakerDiarization::process_samples(const std::vector<float>& samples,
                                                             const std::string& label,
                                                             const std::atomic<bool>* cancel) {
    std::lock_guard lock(mutex_);
    if (!initialize(cancel)) throw std::runtime_error(init_error_.value_or(NOT_INITIALIZED));
    return process_locked(samples, label, cancel);
}

// Callers hold mutex_ and have seen initialize succeed.
std::vector<SpeakerTurn> SpeakerDiarization::process_locked(const std::vector<float>& samples,
                                                            const std::string& label,
                                                            const std::atomic<bool>* cancel) {
    KLOG_INFO("Running speaker diarization on: {}", label);
    try {
        const double duration_s = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE_HZ;
        auto turns = parse_worker_answer(run_worker(samples, false, cancel), duration_s);
        int speakers = 0;
        // The highest speaker number plus one, as numbering starts at 0: speakers 0, 1 and 1 give
        // 2.
        for (const auto& turn : turns) speakers = std::max(speakers, turn.speaker + 1);
        KLOG_INFO("Diarization complete: {} segments, speakers: {}", turns.size(), speakers);
        return turns;
    } catch (const TranscriptionCancelled&) {
        throw;
    } catch (const std::exception& e) {
        KLOG_ERROR("Error during diarization: {}", e.what());
        throw;
    }
}

// With probe set, samples is empty and the header announces 0, which makes the worker build the
// diarizer and answer with no turns.
std::string SpeakerDiarization::run_worker(const std::vector<float>& samples, bool probe,
                                           const std::atomic<bool>* cancel) {
    const nlohmann::json header = {{"segmentation", segmentation_path_.string()},
                                   {"embedding", embedding_path_.string()},
                                   {"threshold", 0.5},
                                   {"num_clusters", -1},
                                   {"min_duration_on", 0.5},
                                   {"min_duration_off", 0.5},
                                   {"threads", std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, 4)},
                                   {"samples", probe ? 0 : samples.size()}};
    // dump() without indentation escapes newlines inside strings, so the first raw newline
    // reliably ends the header.
    std::string input = header.dump() + "\n";
    // The floats go over in native byte order, 4 bytes each: a minute at 16 kHz is 960,000
    // samples, 3.84 MB.
    if (!probe) input.append(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));

    const double duration_s = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE_HZ;
    platform::ProcessOptions process;
    // An hour of audio gets 600 + 7200 = 7800 s with the default base; a probe gets the base
    // alone.
    process.timeout = options_.base_time_limit + std::chrono::seconds(static_cast<long long>(2.0 * duration_s));
    process.environment = options_.worker_environment;
    process.stdin_data = std::move(input);
    process.cancel = cancel;
    process.max_output_bytes = 64u * 1024u * 1024u;
    const auto result = platform::run_process(options_.worker_command, process);
    // Cancellation and timeout are tested before the signal, because a worker stopped for either
    // may also report one and would then pass for a crash.
    if (result.cancelled) throw TranscriptionCancelled();
    if (!result.started) throw std::runtime_error("the diarization process could not be started: " + result.error);
    if (result.timed_out) {
        throw std::runtime_error("the diarization process did not finish within " +
                                 std::to_string(process.timeout.count() / 1000) + " s and was stopped");
    }
    const std::string said = last_line(result.stderr_text);
    if (result.signal) {
        throw std::runtime_error("the diarization process crashed (" + signal_name(*result.signal) + ")" +
                                 (said.empty() ? "" : ": " + said));
    }
    // exit_code is optional, and an absent one also compares unequal to 0, so it counts as a
    // failure and is shown as -1.
    if (result.exit_code != 0) {
        throw std::runtime_error("the diarization process failed (exit code " + std::to_string(result.exit_code.value_or(-1)) +
                                 ")" + (said.empty() ? "" : ": " + said));
    }
    return result.stdout_text;
}

// One bad turn rejects the whole answer; no partial list is returned.
std::vector<SpeakerTurn> parse_worker_answer(const std::string& answer, double duration_s) {
    const auto bad = [](const std::string& why) { return std::runtime_error("the diarization process answered " + why); };
    nlohmann::json document;
    try {
        document = parse_json_input(answer);
    } catch (const std::exception& e) {
        throw bad(std::string("something that is not JSON: ") + e.what());
    }
    // The order matters: the key is looked up only once the document is known to be an object, and
    // indexing a missing key would insert it.
    if (!document.is_object() || !document.contains("turns") || !document["turns"].is_array()) {
        throw bad("without a list of turns");
    }
    // Allow the library a little rounding past the end of the audio, nothing more.
    const double limit = duration_s + 1.0;
    std::vector<SpeakerTurn> turns;
    for (const auto& item : document["turns"]) {
        // JSON has no NaN or infinity, and nlohmann::json writes them as null, so such a time from
        // the worker is refused here as not a number.
        if (!item.is_array() || item.size() != 3 || !item[0].is_number() || !item[1].is_number() ||
            !item[2].is_number_integer()) {
            throw bad("a malformed turn");
        }
        const double start = item[0].get<double>();
        const double end = item[1].get<double>();
        const auto speaker = item[2].get<long long>();
        // For 10 s of audio the limit is 11.0, so an end of 10.8 passes and 11.2 does not. A turn
        // of zero length is accepted, and speakers run from 0 to 999.
        if (!std::isfinite(start) || !std::isfinite(end) || start < 0.0 || end < start || end > limit ||
            speaker < 0 || speaker >= MAX_SPEAKERS) {
            throw bad("an impossible turn");
        }
        // Rounded only after the checks: 2.346 becomes 2.35.
        turns.push_back({round2(start), round2(end), static_cast<int>(speaker), ""});
    }
    return turns;
}

SpeakerDiarization& diarization() {
    // Initialised once even when threads race for the first call.
    static SpeakerDiarization instance;
    return instance;
}

int run_diarization_worker() {
    try {
        std::string header_line;
        int c = 0;
        // Read through stdio like the samples below: stdin's buffer may already hold the first of
        // them, and a direct read() on the descriptor would miss those.
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            if (header_line.size() >= MAX_HEADER_BYTES) throw std::runtime_error("the request header is too long");
            header_line.push_back(static_cast<char>(c));
        }
        const auto header = parse_json_input(header_line);
        sherpa::DiarizationSettings settings;
        // at() throws on a missing key, so an incomplete header ends in exit code 1.
        settings.segmentation_model = header.at("segmentation").get<std::string>();
        settings.embedding_model = header.at("embedding").get<std::string>();
        settings.threshold = header.at("threshold").get<float>();
        settings.num_clusters = header.at("num_clusters").get<int>();
        settings.min_duration_on_s = header.at("min_duration_on").get<float>();
        settings.min_duration_off_s = header.at("min_duration_off").get<float>();
        settings.threads = std::clamp(header.at("threads").get<int>(), 1, 16);
        const auto count = header.at("samples").get<size_t>();
        // Checked before the vector is allocated, so an absurd count in the header does not turn
        // into a huge allocation.
        if (count > static_cast<size_t>(INT32_MAX)) throw std::runtime_error("too many samples");
        std::vector<float> samples(count);
        // fread counts whole floats, so input cut off inside a sample also comes up short.
        if (count > 0 && std::fread(samples.data(), sizeof(float), count, stdin) != count) {
            throw std::runtime_error("the samples ended early");
        }
        // No audio: only build the diarizer, to prove the models load.
        const auto turns = sherpa::diarize(settings, count > 0 ? samples : std::vector<float>(16000, 0.0f));
        nlohmann::json answer = {{"turns", nlohmann::json::array()}};
        if (count > 0) {
            for (const auto& turn : turns) answer["turns"].push_back({turn.start_s, turn.end_s, turn.speaker});
        }
        const std::string text = answer.dump();
        // The parent parses the whole of standard output as JSON, so nothing else may be printed
        // there.
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& e) {
        // The parent quotes only the last line of this stream. A crash inside the library bypasses
        // this handler and reaches the parent as a signal.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace kesmira::speech

#pragma once
// Who spoke when: speaker turns from sherpa-onnx's offline diarization (pyannote segmentation +
// CAM++ embeddings, clustered).
//
// The models are downloaded files, and a bad one can end the process from inside the library
// (_Exit, a segfault, corrupted memory). So the diarizer never runs in our process: each call
// starts a short-lived worker (this program's hidden "__diarize-worker" command), hands it the
// samples through a pipe and reads the turns back as JSON. A worker that crashes, hangs past its
// time limit or answers nonsense becomes an ordinary error here.
// A worker per call (not a warm one) costs a model load of well under a second, small next to a
// recording's transcription, and leaves no process or memory behind between meetings.
//
// Thread-safe: initialize and the processing calls are serialised by one lock.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesmira::speech {

class ModelManager;

inline constexpr const char* DIARIZATION_WORKER_COMMAND = "__diarize-worker";
inline constexpr const char* SEGMENTATION_MODEL_FILE = "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
inline constexpr const char* EMBEDDING_MODEL_FILE = "cam++_voxceleb_common.onnx";

struct SpeakerTurn {
    double start = 0.0;  // seconds, 2 decimals
    double end = 0.0;
    int speaker = 0;     // from 0
    std::string text;    // always empty: turns share the shape of transcript segments
    bool operator==(const SpeakerTurn&) const = default;
};

class SpeakerDiarization {
public:
    struct Options {
        ModelManager* models = nullptr;  // default model_manager()
        // The worker program and its arguments; default the worker program (below) with
        // DIARIZATION_WORKER_COMMAND.
        std::vector<std::string> worker_command;
        std::vector<std::pair<std::string, std::optional<std::string>>> worker_environment;
        // A worker is killed after this plus twice the recording's length.
        std::chrono::seconds base_time_limit{600};
    };

    SpeakerDiarization();
    explicit SpeakerDiarization(Options options);

    // True when the diarizer is ready (models present and a worker could build it); false with
    // the reason in init_error(). Once ready, returns at once.
    bool initialize(const std::atomic<bool>* cancel = nullptr);

    // Decodes the file and diarizes it. Throws std::runtime_error (init_error's text, a decoding
    // error or the worker's failure); TranscriptionCancelled when *cancel becomes true.
    std::vector<SpeakerTurn> process_file(const std::filesystem::path& audio_path,
                                          const std::atomic<bool>* cancel = nullptr);
    // The same for 16 kHz mono samples already decoded (the pipeline decodes once).
    std::vector<SpeakerTurn> process_samples(const std::vector<float>& samples, const std::string& label,
                                             const std::atomic<bool>* cancel = nullptr);

    bool is_initialized() const;
    std::optional<std::string> init_error() const;

private:
    std::string run_worker(const std::vector<float>& samples, bool probe, const std::atomic<bool>* cancel);
    std::vector<SpeakerTurn> process_locked(const std::vector<float>& samples, const std::string& label,
                                            const std::atomic<bool>* cancel);

    Options options_;
    std::filesystem::path segmentation_path_;
    std::filesystem::path embedding_path_;
    mutable std::recursive_mutex mutex_;
    bool initialized_ = false;
    std::optional<std::string> init_error_;
};

// The process's instance, created on first use.
SpeakerDiarization& diarization();

// The worker's main: reads a one-line JSON header (model paths, settings, sample count) and the
// raw 32-bit float samples from standard input, writes {"turns": [[start, end, speaker], …]} to
// standard output. Exit 0 on success; 1 with the reason on standard error.
int run_diarization_worker();
// The program that runs workers (its main hands DIARIZATION_WORKER_COMMAND to
// run_diarization_worker); default this program. The window sets the command-line program, which
// does not load the window's libraries.
void set_diarization_worker_program(const std::filesystem::path& program);

// Checks a worker's answer and turns it into speaker turns of a recording of `duration_s`
// seconds. Throws std::runtime_error on anything malformed.
std::vector<SpeakerTurn> parse_worker_answer(const std::string& answer, double duration_s);

}  // namespace kesmira::speech

#pragma once
// Which Whisper model and which Ollama model fit this machine. Speed decides first: the engine's
// self-test (engine_speed_cache.h) predicts each model's real-time factor here, and live
// recording gets the largest model at or under LIVE_MAX_FACTOR, files the largest at or under
// FILE_MAX_FACTOR. Without a measurement a table by physical core count stands in. Memory is the
// ceiling over both: with a GPU the speech engine can use (a Vulkan device, for one) Whisper runs
// there and may use its memory freely; without one it runs on the processor and 8 GB of main
// memory are left to the system and the programs beside a meeting.
// Stateless; callable from any thread. get_best_match blocks up to ~2 s for the GPU query; it
// never runs the self-test (it reads the kept measurement).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"

namespace kesmira::speech {
struct EngineSpeed;
}

namespace kesmira::setup {

struct Recommendation {
    std::string tier;          // "GPU (small)" or "CPU (base)", after the model for files
    std::string whisper;       // model size for files
    std::string whisper_live;  // model size for live recording
    std::string ollama;        // model name
    double ram = 0.0;          // GB, one decimal
    double vram = 0.0;
    // Predicted real-time factors by model when the speed was measured; empty when the core
    // count stood in.
    std::map<std::string, double> factors;
    // The same for live recording, which leaves one core to capture; empty: as `factors`.
    std::map<std::string, double> live_factors;
    bool operator==(const Recommendation&) const = default;
};

// What the advice is made from.
struct MachineFacts {
    double ram_gb = 0.0;
    double vram_gb = 0.0;  // 0: no GPU device the engine can use
    unsigned physical_cores = 1;
    std::map<std::string, double> factors;       // measured; empty when not
    std::map<std::string, double> live_factors;  // with live recording's threads; empty: as `factors`
};

class ResourceAdvisor {
public:
    struct Requirement {
        const char* model;
        double gb;
    };
    // In table order: tiny, base, small, medium, large-v3, large-v3-turbo.
    static const std::vector<Requirement>& GPU_WHISPER_REQUIREMENTS();
    static const std::vector<Requirement>& CPU_WHISPER_RAM_ESTIMATES();
    static constexpr double CPU_HEADROOM = 8.0;
    static constexpr const char* OLLAMA_MODEL = "gemma4:e2b";
    static constexpr double LIVE_MAX_FACTOR = 0.5;
    static constexpr double FILE_MAX_FACTOR = 1.0;

    // The models advice chooses from, smallest (least accurate) first. large-v3-turbo comes before
    // large-v3: it keeps large-v3's encoder but not its full decoder.
    static const std::vector<std::string>& ADVISED_MODELS();
    // Without a measurement: the models for machines with up to `max_cores` physical cores.
    struct CoreFallback {
        unsigned max_cores;
        const char* live;
        const char* files;
    };
    static const std::vector<CoreFallback>& CORE_FALLBACK();

    // (main memory GB, graphics memory GB), one decimal each; 0.0 graphics memory without a card.
    static std::pair<double, double> get_system_specs();
    // The memory ceilings: the largest model the graphics or main memory holds.
    static std::string _pick_whisper_gpu(double vram_gb);
    static std::string _pick_whisper_cpu(double ram_gb);
    // Measures the machine, reads the kept speed measurement, and recommends. Models imported
    // into `whisper_cache_dir` get predicted factors too (they are not advised: nothing says
    // how accurate they are).
    static Recommendation get_best_match(const std::filesystem::path& whisper_cache_dir = {});
    // The same from given figures (memory alone, as without a measurement on one core).
    static Recommendation recommend_for(double ram_gb, double vram_gb);
    static Recommendation recommend(const MachineFacts& facts);
    // From memory figures already taken and the kept measurement: no hardware query, quick
    // enough for a window's thread.
    static Recommendation advise(double ram_gb, double vram_gb, const std::filesystem::path& whisper_cache_dir = {});
};

// Each advised model's predicted real-time factor from a measurement, and those of the models
// imported into `whisper_cache_dir` (none when empty).
std::map<std::string, double> predicted_factors(const speech::EngineSpeed& speed,
                                                const std::filesystem::path& whisper_cache_dir = {});
// The same with live recording's thread count.
std::map<std::string, double> predicted_live_factors(const speech::EngineSpeed& speed,
                                                     const std::filesystem::path& whisper_cache_dir = {});

// The minutes that one hour of audio takes at `factor` (at least 1).
int minutes_per_hour(double factor);

// The advice as a user reads it. Measured: "a 1-hour meeting takes about 40 minutes with small;
// live: base"; else "not measured; by 4 cores: small for files, base for live".
std::string speed_summary(const Recommendation& recommendation);
// The same in the window's Japanese: "1時間の会議の文字起こしは small で約40分。ライブ録音には base".
std::string speed_summary_ja(const Recommendation& recommendation);
// The advice as sentences for the settings: what the chosen model costs here (a 1-hour file,
// live recording), and what is advised for files and for live.
std::string speed_advice_ja(const Recommendation& recommendation, const std::string& chosen);
// The same as a status, for the setup's progress.
StatusReport speed_status(const Recommendation& recommendation);

// The live factor of the model advised for live recording when even that one needs more than
// LIVE_MAX_FACTOR here (no model keeps up live, with the margin live recording needs); nothing
// when it keeps up or the speed is not measured.
std::optional<double> no_model_keeps_up_live(const Recommendation& recommendation);

// What to do when no model keeps up live, for doctor.
std::string live_advice_when_nothing_keeps_up();

// What the live screen says when `model` leaves live recording too little room here (its factor
// above LIVE_MAX_FACTOR): how much slower, above 1 how far the text falls behind in ten minutes,
// and the model that keeps up. When no model keeps up live, that and what to do instead, whatever
// the model. Nothing when it keeps up or the speed is not measured.
std::optional<std::string> live_lag_warning(const Recommendation& recommendation, const std::string& model);

}  // namespace kesmira::setup

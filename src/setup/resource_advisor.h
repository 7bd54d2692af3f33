#pragma once
// Which Whisper model and which Ollama model fit this machine. With a GPU the speech engine can use
// (a Vulkan device, for one) Whisper runs there and may use its memory freely; without one it runs
// on the processor and 8 GB of main memory are left to the system and the programs beside a
// meeting.
// Stateless; callable from any thread. get_best_match blocks up to ~2 s for the GPU query.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kesmira::setup {

struct Recommendation {
    std::string tier;     // "GPU (small)" or "CPU (base)"
    std::string whisper;  // model size
    std::string ollama;   // model name
    double ram = 0.0;     // GB, one decimal
    double vram = 0.0;
    bool operator==(const Recommendation&) const = default;
};

class ResourceAdvisor {
public:
    struct Requirement {
        const char* model;
        double gb;
    };
    // In table order: tiny, base, small, medium, large-v3.
    static const std::vector<Requirement>& GPU_WHISPER_REQUIREMENTS();
    static const std::vector<Requirement>& CPU_WHISPER_RAM_ESTIMATES();
    static constexpr double CPU_HEADROOM = 8.0;
    static constexpr const char* OLLAMA_MODEL = "gemma4:e2b";

    // (main memory GB, graphics memory GB), one decimal each; 0.0 graphics memory without a card.
    static std::pair<double, double> get_system_specs();
    static std::string _pick_whisper_gpu(double vram_gb);
    static std::string _pick_whisper_cpu(double ram_gb);
    static Recommendation get_best_match();
    // The same from given figures (what get_best_match does after measuring).
    static Recommendation recommend_for(double ram_gb, double vram_gb);
};

}  // namespace kesmira::setup

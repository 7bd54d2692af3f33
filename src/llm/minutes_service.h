#pragma once
// Minutes of a transcript with the language model of a provider: one call for a short
// transcript, map-reduce over overlapping sections for a long one (every part of the transcript
// reaches a section summary). Stores the minutes and an AI-made title with the meeting, and passes
// the settings screen's model listing and deletion through to the clients.
// Stateless between calls; generate_minutes_sync blocks the calling (worker) thread and publishes
// its status texts from it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/base_llm_client.h"
#include "llm/minutes_template.h"

namespace kesmira {
class AppEventBus;
class ConfigManager;
namespace store {
class HistoryManager;
}
}  // namespace kesmira

namespace kesmira::llm {

// Lengths in characters (code points).
inline constexpr size_t CHUNK_SIZE = 4000;
// Minutes are asked for only when the transcript, trimmed, holds at least this many characters:
// a shorter one gives the model nothing to summarise. Every way of asking goes by this rule.
inline constexpr size_t MIN_MINUTES_TRANSCRIPT_CHARS = 50;
bool long_enough_for_minutes(const std::string& transcript);
inline constexpr size_t CHUNK_OVERLAP = 200;

// Overlapping windows of `chunk_size` characters, advancing by chunk_size - overlap, the last one
// clipped to the end; an empty text gives one empty section.
std::vector<std::string> _chunk_text(const std::string& text, size_t chunk_size = CHUNK_SIZE,
                                     size_t overlap = CHUNK_OVERLAP);

// The template filled by one structured answer of the model from `material` (a transcript or
// section summaries): asked once more when the answer does not fit, then kept unstructured (see
// generate_minutes_sync). "" when both answers are empty. Throws what the client throws.
std::string fill_template(BaseLLMClient& client, const std::string& model_name, const std::string& material,
                          const VisualContexts& visual_contexts, const MinutesTemplate& minutes_template);

class MinutesService {
public:
    // Builds a provider's client from its settings (tests pass their own).
    using ClientMaker = std::function<std::unique_ptr<BaseLLMClient>(const std::string& provider)>;
    struct Options {
        store::HistoryManager* history = nullptr;  // default: the shared history manager
        AppEventBus* events = nullptr;             // default: the process's bus
        ClientMaker make_client;
    };
    explicit MinutesService(ConfigManager& config);
    MinutesService(ConfigManager& config, Options options);

    // Throws std::invalid_argument "Transcript and model name are required." for missing input,
    // what building the client throws, and std::runtime_error with the user's message when the
    // model fails or answers with nothing (the stored minutes and title then stay as they were).
    // A meeting id of 0 counts as none.
    // With a template, the model answers in JSON against the template's schema and the minutes are
    // rendered from it (render_minutes_markdown); an answer that does not fit is asked for once
    // more, and when the second does not fit either, the sections stay empty and the model's text
    // is kept below them (render_unstructured_minutes). Without one, the free-form minutes.
    std::string generate_minutes_sync(const std::string& transcript, const std::string& provider,
                                      const std::string& model_name, std::optional<std::int64_t> meeting_id = std::nullopt,
                                      const std::optional<MinutesTemplate>& minutes_template = std::nullopt);

    // Never throw: an empty list or false on any failure.
    std::vector<std::string> get_available_models(const std::string& provider);
    std::vector<ModelInfo> get_models_info(const std::string& provider);
    bool delete_model(const std::string& provider, const std::string& model_name);

private:
    std::string map_reduce(const std::string& transcript, BaseLLMClient& client, const std::string& model_name,
                           const VisualContexts& visual_contexts);
    std::vector<std::string> map_summaries(const std::string& transcript, BaseLLMClient& client, const std::string& model_name);
    std::string templated(const std::string& transcript, BaseLLMClient& client, const std::string& model_name,
                          const VisualContexts& visual_contexts, const MinutesTemplate& minutes_template);
    void publish_status(const std::string& text);

    ConfigManager& config_;
    store::HistoryManager* history_;
    AppEventBus* events_;
    ClientMaker make_client_;
};

// Which template a meeting's minutes use when none is named for it: the project's choice
// (settings key "minutes_templates": project name -> template name), else the settings'
// "default_minutes_template"; nothing (free-form minutes) when neither is set.
std::optional<std::string> template_name_for_project(const ConfigManager& config, const std::string& project);
// Records the project's choice; an empty name removes it. Saves the settings.
void set_project_template(ConfigManager& config, const std::string& project, const std::string& template_name);

}  // namespace kesmira::llm

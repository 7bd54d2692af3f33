#pragma once
// Asks the language model which kind of written output suits a transcript: minutes, action items,
// an FAQ, a technical design write-up, an article, or a plain clean-up. The model's answer is
// untrusted; every failure after the client is built degrades to CLEAN with confidence 0.
// Stateless apart from the settings; safe to call from several worker threads. route blocks.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "llm/base_llm_client.h"

namespace kesmira {
class ConfigManager;
}

namespace kesmira::llm {

enum class TransformationStrategy { MINUTES, ACTION_ITEMS, FAQ, SPEC, ARTICLE, CLEAN };

// "minutes", "tasks", "faq", "spec", "article", "clean": what the model is asked to answer.
const char* strategy_value(TransformationStrategy strategy);
// "MINUTES", "ACTION_ITEMS", …: how the status texts name it.
const char* strategy_name(TransformationStrategy strategy);

struct RouteResult {
    TransformationStrategy strategy = TransformationStrategy::CLEAN;
    std::string reason;       // the model's text (other JSON values as their JSON text), or ours
    double confidence = 0.0;  // the model's number (0 when it gave none), or ours
    bool operator==(const RouteResult&) const = default;
};

class IntentRouter {
public:
    // Builds the client of a provider at temperature 0.7; throws when it cannot (no key, unknown
    // provider). Tests pass their own.
    using ClientMaker = std::function<std::unique_ptr<BaseLLMClient>(const std::string& provider)>;

    explicit IntentRouter(ConfigManager& config, ClientMaker make_client = {});

    // Throws only when the provider's client cannot be built.
    RouteResult route(const std::string& transcript, const std::string& provider, const std::string& model_name);

private:
    ConfigManager& config_;
    ClientMaker make_client_;
};

}  // namespace kesmira::llm

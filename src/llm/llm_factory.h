#pragma once
// Turns a provider id into a fresh client. Stateless and thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/base_llm_client.h"

namespace kesmira {
class ConfigManager;
}

namespace kesmira::llm {

class LLMFactory {
public:
    // "ollama_local" → OllamaLocalClient (the key is not used); "gemini_api" → GeminiClient
    // (throws std::invalid_argument without a key); anything else → std::invalid_argument
    // "Unknown LLM provider: …".
    static std::unique_ptr<BaseLLMClient> create_client(const std::string& provider_name,
                                                        const std::optional<std::string>& api_key = std::nullopt,
                                                        const std::optional<std::string>& base_url = std::nullopt,
                                                        double temperature = 0.7);
};

std::unique_ptr<BaseLLMClient> get_llm_client(const std::string& provider_name,
                                              const std::optional<std::string>& api_key = std::nullopt,
                                              const std::optional<std::string>& base_url = std::nullopt,
                                              double temperature = 0.7);

// A client of the provider built from its stored key and URL, at the given temperature.
std::unique_ptr<BaseLLMClient> client_from_settings(ConfigManager& config, const std::string& provider_name,
                                                    double temperature = 0.7);

// The settings store's two client operations. They live here, above the store, because the store
// sits below the language-model layer.
// A client of the provider (default the active one) with its stored key, URL and temperature.
std::unique_ptr<BaseLLMClient> get_llm_client(ConfigManager& config,
                                              const std::optional<std::string>& provider_name = std::nullopt);
// The provider's live model list (empty included); DEFAULT_LLM_MODELS' entry (or ["gemma3:2b"])
// when no client can be built.
std::vector<std::string> get_llm_models(ConfigManager& config, const std::optional<std::string>& provider_name = std::nullopt);

}  // namespace kesmira::llm

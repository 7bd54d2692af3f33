/*
 * Maps a provider id to a newly made client that the caller owns. The overloads taking a
 * ConfigManager read the provider's stored record, extract key and URL as optional texts, and all
 * end in create_client, the one place where ids are compared. Listing models uses the same path
 * but replaces an exception with a default list.
 */
#include "llm/llm_factory.h"

#include "core/config_manager.h"
#include "core/logging.h"
#include "llm/gemini_client.h"
#include "llm/ollama_local_client.h"

namespace kesmira::llm {
namespace {

// Treats a record that is no object, a missing field and a non-string value alike as absent. An
// empty string still counts as present and is passed on.
std::optional<std::string> text_field(const ordered_json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::unique_ptr<BaseLLMClient> LLMFactory::create_client(const std::string& provider_name,
                                                         const std::optional<std::string>& api_key,
                                                         const std::optional<std::string>& base_url, double temperature) {
    KLOG_INFO("LLMFactory: Creating client for {} (Temp: {})", provider_name, temperature);
    // Ids are compared exactly, so a different spelling or case ends in the exception below.
    if (provider_name == PROVIDER_OLLAMA_LOCAL) return std::make_unique<OllamaLocalClient>(base_url, temperature);
    // base_url is not passed on: the Gemini client takes its endpoint from the environment or its
    // default.
    if (provider_name == PROVIDER_GEMINI_API) return std::make_unique<GeminiClient>(api_key, temperature);
    KLOG_ERROR("Unsupported LLM provider: {}", provider_name);
    throw std::invalid_argument("Unknown LLM provider: " + provider_name);
}

std::unique_ptr<BaseLLMClient> get_llm_client(const std::string& provider_name, const std::optional<std::string>& api_key,
                                              const std::optional<std::string>& base_url, double temperature) {
    return LLMFactory::create_client(provider_name, api_key, base_url, temperature);
}

std::unique_ptr<BaseLLMClient> client_from_settings(ConfigManager& config, const std::string& provider_name,
                                                    double temperature) {
    const auto record = config.get_provider_config(provider_name);
    return LLMFactory::create_client(provider_name, text_field(record, "api_key"), text_field(record, "base_url"),
                                     temperature);
}

std::unique_ptr<BaseLLMClient> get_llm_client(ConfigManager& config, const std::optional<std::string>& provider_name) {
    // value_or evaluates its argument first, so the active provider is read even when a name was
    // given.
    return client_from_settings(config, provider_name.value_or(config.get_active_provider()),
                                config.get_llm_temperature());
}

std::vector<std::string> get_llm_models(ConfigManager& config, const std::optional<std::string>& provider_name) {
    const std::string provider = provider_name.value_or(config.get_active_provider());
    try {
        // The try covers both building the client and asking it for its models, so an exception
        // from either leads to the defaults. An empty list is no exception and is returned as it
        // is.
        return client_from_settings(config, provider)->get_available_models();
    } catch (const std::exception& e) {
        KLOG_WARNING("Could not fetch live models for {}: {}", provider, e.what());
        const auto& defaults = DEFAULT_LLM_MODELS();
        if (defaults.contains(provider)) return defaults.at(provider).get<std::vector<std::string>>();
        return {"gemma3:2b"};
    }
}

}  // namespace kesmira::llm

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "core/config_manager.h"
#include "core/text.h"
#include "llm/llm_factory.h"
#include "platform/interrupt.h"

namespace kesmira::cli {
namespace {

std::atomic<bool> g_cancel_chat{false};

// A chat uses the configured temperature; a listing needs none.
enum class Temperature { Configured, Default };

std::unique_ptr<llm::BaseLLMClient> client_for(ConfigManager& config, const std::string& provider, Temperature temperature) {
    if (std::find(PROVIDER_IDS().begin(), PROVIDER_IDS().end(), provider) == PROVIDER_IDS().end()) {
        throw UsageError("unknown provider '" + provider + "' (ollama_local or gemini_api)");
    }
    try {
        if (temperature == Temperature::Configured) return llm::get_llm_client(config, provider);
        return llm::client_from_settings(config, provider);
    } catch (const std::invalid_argument& e) {
        if (provider != PROVIDER_GEMINI_API) throw;
        throw CommandError(std::string(e.what()) +
                           " Set it with: echo \"$KEY\" | kesmira config set providers.gemini_api.api_key -");
    }
}

}  // namespace

void add_llm_commands(CLI::App& parent, CLI::App& models, std::vector<Command>& commands) {
    auto list_provider = std::make_shared<std::string>();
    auto list_json = std::make_shared<bool>(false);
    auto* llm_models = models.add_subcommand("llm", "The language models a provider offers");
    llm_models->add_option("--provider", *list_provider, "ollama_local or gemini_api (default: the active provider)");
    llm_models->add_flag("--json", *list_json, "Print the models as JSON");
    commands.push_back({llm_models, [list_provider, list_json] {
        ConfigManager config;
        const std::string provider = list_provider->empty() ? config.get_active_provider() : *list_provider;
        const auto client = client_for(config, provider, Temperature::Default);
        std::vector<llm::ModelInfo> models;
        try {
            models = client->fetch_models_info();
        } catch (const std::exception& e) {
            throw CommandError("cannot list the models of " + provider + ": " + e.what());
        }
        if (*list_json) {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const auto& m : models) array.push_back({{"name", m.name}, {"size_bytes", m.size_bytes}, {"size_gb", m.size_gb}});
            std::printf("%s\n", array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        } else {
            for (const auto& m : models) {
                const std::string name = without_control_chars(m.name);
                if (m.size_bytes > 0) {
                    std::printf("%-40s %8.2f GB\n", name.c_str(), m.size_gb);
                } else {
                    std::printf("%s\n", name.c_str());
                }
            }
        }
        if (models.empty()) {
            std::fprintf(stderr, "No models found for %s.\n", provider.c_str());
        }
    }});

    struct ChatArgs {
        std::string message, provider, model, system;
    };
    auto args = std::make_shared<ChatArgs>();
    auto* llm = parent.add_subcommand("llm", "Talk to the configured language model");
    llm->require_subcommand(1);
    auto* chat = llm->add_subcommand("chat", "Send one message and print the answer");
    chat->add_option("MESSAGE", args->message, "The message")->required();
    chat->add_option("--provider", args->provider, "ollama_local or gemini_api (default: the active provider)");
    chat->add_option("--model", args->model, "Model name (default: the model last chosen for the provider)");
    chat->add_option("--system", args->system, "A system prompt sent before the message");
    commands.push_back({chat, [args] {
        ConfigManager config;
        const std::string provider = args->provider.empty() ? config.get_active_provider() : args->provider;
        const std::string model = args->model.empty() ? config.get_last_model(provider).value_or("") : args->model;
        auto client = client_for(config, provider, Temperature::Configured);
        platform::raise_flag_on_interrupt(g_cancel_chat);
        client->set_cancel_flag(&g_cancel_chat);
        std::string answer;
        try {
            answer = client->generate(args->message, model,
                                      args->system.empty() ? std::nullopt : std::optional<std::string>(args->system));
        } catch (const std::exception&) {
            if (g_cancel_chat.load()) throw Cancelled();
            throw;
        }
        // The model's text must not drive the terminal (escape sequences).
        std::printf("%s\n", without_control_chars(answer).c_str());
    }});
}

}  // namespace kesmira::cli

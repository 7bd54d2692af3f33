#pragma once
// The language-model client for the local Ollama server. Inference never leaves the machine: the
// server URL must be a loopback one, and models whose names or metadata mark them as cloud-hosted
// are neither listed nor used (every inference checks the name again first).
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/model_registry.h"
#include "core/ollama_address.h"
#include "llm/base_llm_client.h"
#include "llm/ollama_api.h"

namespace kesmira::llm {

inline constexpr const char* LLM_CLIENT_NAME = "llm_local";

const std::vector<std::string>& CLOUD_MODEL_INDICATORS();

class CloudModelBlockedError : public std::runtime_error {
public:
    explicit CloudModelBlockedError(const std::string& model_name);
};

// True for an empty name, or one whose lower-cased form holds a cloud indicator (a "-cloud" or
// ":cloud" tag among them).
bool is_cloud_model_name(const std::string& model_name);

// True when a model record of the server (a listing entry or the answer of show) carries the
// fields the server sets for a model that runs elsewhere: remote_host or remote_model, at its top
// level or in its details. Free text (licence, system prompt, template) is not read.
bool is_marked_remote(const nlohmann::json& record);

// True when the URL is http(s) to the host localhost or 127.0.0.1 (any letter case), with no
// user information; judged on the parsed URL, not on its text.
bool is_loopback_url(const std::string& url);

// A model of the server's listing (GET /api/tags).
struct ListedModel {
    std::string name;
    std::int64_t size = 0;
    bool remote = false;  // the listing itself marks it as running elsewhere
};
// The models of a listing answer; entries that are not objects are skipped, a listing without
// models gives none.
std::vector<ListedModel> listed_models(const nlohmann::json& listing);

// Listings check each model's metadata; a server offering more models than this lists only the
// first ones (in name order), so a huge listing cannot take minutes of requests.
inline constexpr size_t MAX_CHECKED_MODELS = 500;

class OllamaLocalClient : public BaseLLMClient {
public:
    explicit OllamaLocalClient(const std::optional<std::string>& base_url = std::nullopt, double temperature = 0.7,
                               ModelRegistry* registry = nullptr, OllamaTimeouts timeouts = {});

    const std::string& host() const { return host_; }
    double temperature() const { return temperature_; }

    std::vector<std::string> get_available_models() override;
    std::vector<ModelInfo> get_models_info() override;
    std::vector<ModelInfo> fetch_models_info() override;
    std::string generate_minutes(const std::string& transcript, const std::string& model_name,
                                 const VisualContexts& visual_contexts = std::nullopt) override;
    std::string extract_category(const std::string& transcript, const std::string& model_name) override;
    std::string generate_title(const std::string& transcript, const std::string& model_name) override;
    std::string chat(const std::string& model_name, const std::vector<Message>& messages) override;
    std::string chat_streamed(const std::string& model_name, const std::vector<Message>& messages,
                              const TextSink& on_text) override;
    std::string transform(const std::string& transcript, const std::string& model_name,
                          const std::string& system_instruction,
                          const VisualContexts& visual_contexts = std::nullopt) override;
    std::string generate_structured(const std::string& model_name, const std::vector<Message>& messages,
                                    const std::string& json_schema) override;
    bool delete_model(const std::string& model_name) override;
    void unload();

private:
    // True when the server's metadata of the model shows no sign of a cloud-hosted model. The
    // answer is remembered per server and model for the rest of the run.
    bool verify_local_model(const std::string& model_name);
    // Refuses a model that its name or its metadata marks as cloud-hosted (CloudModelBlockedError).
    void guard_local_only(const std::string& model_name);
    void preamble(const std::string& model_name);
    std::string infer(const std::string& model_name, const std::vector<Message>& messages,
                      const nlohmann::json* format = nullptr);
    using ListEntry = ListedModel;
    std::vector<ListEntry> list_entries();
    // The metadata verdict: true local, false cloud; throws when the server cannot tell.
    bool locality_of(const std::string& model_name);
    // The context window for these messages: room for the prompt (about one token per character
    // of Japanese) and the answer, within the model's own context length when the server tells it.
    // The server's default window (2 048 tokens on many versions) would cut a long prompt silently.
    int context_window(const std::string& model_name, const std::vector<Message>& messages);

    std::string host_;
    double temperature_;
    ModelRegistry* registry_;
    OllamaApi api_;
    std::optional<std::string> last_model_;
};

}  // namespace kesmira::llm

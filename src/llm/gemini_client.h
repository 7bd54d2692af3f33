#pragma once
// The language-model client for Google's Gemini API (REST). The key travels only in a request
// header and is never logged. Generation is retried on transient errors at two levels: each
// request retries 429/503 answers a few times, and each call retries the whole request on a
// longer schedule. Waits go through a sleeper that tests replace.
#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base_llm_client.h"

#include "core/status.h"

namespace kesmira::llm {

inline constexpr const char* GEMINI_DEFAULT_MODEL = "gemma-4-31b-it";

// An error answer of the Gemini API.
class GeminiApiError : public Failure {
public:
    GeminiApiError(long code, std::string status, const std::string& message, std::optional<long> first_detail_code);
    long code() const { return code_; }
    const std::string& status() const { return status_; }
    std::optional<long> first_detail_code() const { return first_detail_code_; }

private:
    long code_;
    std::string status_;
    std::optional<long> first_detail_code_;
};

// True for errors worth retrying: 429/503 answers and texts that say the service is busy.
bool is_transient_error(const std::exception& error);

using Sleeper = std::function<void(std::chrono::duration<double> wait)>;

// Gemini's streamed answer (server-sent events, one "data:" line each), read line by line: the
// pieces of text (each also handed to `on_text`), the last finish reason and the first error
// event. Other lines and damaged events are skipped.
struct GeminiStreamState {
    std::string answer;
    bool started = false;  // a piece of text has arrived
    std::optional<std::string> finish_reason;
    std::optional<std::string> stream_error;
    void read_line(std::string_view line, const BaseLLMClient::TextSink& on_text);
};

class GeminiClient : public BaseLLMClient {
public:
    // Throws std::invalid_argument "Gemini API Key is required." for an empty key.
    // The endpoint is $KESMIRA_GEMINI_BASE_URL, else Google's.
    explicit GeminiClient(const std::optional<std::string>& api_key, double temperature = 0.7, Sleeper sleeper = {});

    double temperature() const { return temperature_; }

    std::vector<std::string> get_available_models() override;
    std::vector<ModelInfo> get_models_info() override;
    std::vector<ModelInfo> fetch_models_info() override;
    std::string generate_minutes(const std::string& transcript, const std::string& model_name,
                                 const VisualContexts& visual_contexts = std::nullopt) override;
    std::string extract_category(const std::string& transcript, const std::string& model_name) override;
    std::string generate_title(const std::string& transcript, const std::string& model_name) override;
    std::string generate_structured(const std::string& model_name, const std::vector<Message>& messages,
                                    const std::string& json_schema) override;
    std::string chat(const std::string& model_name, const std::vector<Message>& messages) override;
    // Server-sent events of streamGenerateContent; a failure before the first piece falls back to
    // chat, with its retries.
    std::string chat_streamed(const std::string& model_name, const std::vector<Message>& messages,
                              const TextSink& on_text) override;
    std::string transform(const std::string& transcript, const std::string& model_name,
                          const std::string& system_instruction,
                          const VisualContexts& visual_contexts = std::nullopt) override;
    bool delete_model(const std::string& model_name) override;

    static std::string endpoint();

private:
    // One request with the connection-level retries.
    nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json* body);
    // generateContent through the call-level retries; returns the answer's text ("" when none).
    std::string generate_content(const std::string& model_name, const nlohmann::json& contents,
                                 const std::optional<nlohmann::json>& generation_config,
                                 const std::optional<std::string>& system_instruction);
    std::string model_or_default(const std::string& model_name) const;

    std::string api_key_;
    double temperature_;
    std::vector<std::string> fetch_available_models();  // throws on failure
    std::string ask_once(const std::string& model_name, const std::string& prompt);  // one user turn
    // Waits before a retry; throws when the request is cancelled meanwhile.
    void pause(std::chrono::duration<double> wait);

    Sleeper sleep_;  // empty: a real, cancellable wait
    std::string base_url_;
};

}  // namespace kesmira::llm

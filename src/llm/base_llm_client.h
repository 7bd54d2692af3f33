#pragma once
// The provider-neutral language-model client. A client is built for one use, holds no
// conversation, and is used by one thread at a time; every call blocks until the provider answers.
#include <atomic>
#include <functional>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesmira::llm {

struct Message {
    std::string role;     // "system", "user" (and "assistant" in answers)
    std::string content;
    std::vector<std::string> images;  // Base64 JPEGs; only the local provider sends them
    bool operator==(const Message&) const = default;
};

struct ModelInfo {
    std::string name;
    std::int64_t size_bytes = 0;
    double size_gb = 0.0;  // size / 2^30, two decimals
    bool operator==(const ModelInfo&) const = default;
};

// A captured frame of a meeting; clients use only image_path (a missing file is skipped).
struct VisualContext {
    std::string image_path;
    double timestamp_sec = 0.0;
    std::string description;
};

using VisualContexts = std::optional<std::vector<VisualContext>>;

class BaseLLMClient {
public:
    virtual ~BaseLLMClient() = default;

    // Never throws: an empty list on failure.
    virtual std::vector<std::string> get_available_models() = 0;
    // Markdown minutes; throws std::runtime_error with a message for the user.
    virtual std::string generate_minutes(const std::string& transcript, const std::string& model_name,
                                         const VisualContexts& visual_contexts = std::nullopt) = 0;
    // Never throws on a provider failure: a fixed fallback text.
    virtual std::string extract_category(const std::string& transcript, const std::string& model_name) = 0;
    virtual std::string generate_title(const std::string& transcript, const std::string& model_name) = 0;
    // Throws std::runtime_error on failure.
    virtual std::string chat(const std::string& model_name, const std::vector<Message>& messages) = 0;

    // Default: one record per available model, name only.
    virtual std::vector<ModelInfo> get_models_info();
    // Like get_models_info, but a provider that cannot be asked is an error: throws
    // std::runtime_error saying why (for a listing the user asked for).
    virtual std::vector<ModelInfo> fetch_models_info();
    // Default: false, nothing contacted.
    virtual bool delete_model(const std::string& model_name);
    // Default: minutes of the transcript, the instruction ignored.
    virtual std::string transform(const std::string& transcript, const std::string& model_name,
                                  const std::string& system_instruction,
                                  const VisualContexts& visual_contexts = std::nullopt);
    // The chat answer handed to `on_text` piece by piece as it arrives (on the calling thread);
    // returns the whole answer, the same text chat would give. Default: chat, then one piece.
    using TextSink = std::function<void(std::string_view piece)>;
    virtual std::string chat_streamed(const std::string& model_name, const std::vector<Message>& messages,
                                      const TextSink& on_text);
    // An answer in JSON shaped by `json_schema` (a JSON Schema, as text): a provider that can
    // constrain its output to a schema is told to. The caller still checks what comes back.
    // Default: the schema appended to the last message, through chat. Throws as chat does.
    virtual std::string generate_structured(const std::string& model_name, const std::vector<Message>& messages,
                                            const std::string& json_schema);
    // Default: an optional system message and the user message, through chat.
    virtual std::string generate(const std::string& prompt, const std::string& model_name,
                                 const std::optional<std::string>& system_prompt = std::nullopt);

    // A flag another thread may set to abort the request in flight (it then fails).
    void set_cancel_flag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

protected:
    enum class EmptyAnswer { IsAnAnswer, IsAFailure };
    // The short answers (title, category): `ask`'s answer without control characters, stripped of
    // white space and tidied by `tidy`, or `fallback` when asking throws (the reason logged after
    // `failure_log`).
    static std::string short_answer(const std::function<std::string()>& ask,
                                    const std::function<std::string(std::string)>& tidy, EmptyAnswer empty,
                                    const std::string& fallback, const std::string& failure_log);

    const std::atomic<bool>* cancel_ = nullptr;
};

// The JPEGs of the visual contexts that exist, as Base64, in order.
std::vector<std::string> encode_images(const VisualContexts& visual_contexts);
std::string base64_encode(std::string_view bytes);
double round_size_gb(std::int64_t size_bytes);

}  // namespace kesmira::llm

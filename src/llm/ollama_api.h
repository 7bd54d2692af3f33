#pragma once
// The local Ollama server: its REST API at a loopback URL and its `ollama` program (run with an
// argument vector and OLLAMA_HOST set). Thread-safe; every call blocks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "llm/base_llm_client.h"

#include "core/status.h"

namespace kesmira::net {
struct HttpRequest;
}

namespace kesmira::llm {

// The server answered with an error status; what() is the server's error text.
class OllamaResponseError : public Failure {
public:
    OllamaResponseError(long status, const std::string& text)
        : Failure(status >= 500 ? FailureKind::ServerError : FailureKind::Other, text), status_(status) {}
    long status_code() const { return status_; }

private:
    long status_;
};

// The server could not be reached. what() begins "Failed to connect to Ollama".
class OllamaConnectionError : public Failure {
public:
    explicit OllamaConnectionError(const std::string& message, FailureKind kind = FailureKind::Refused)
        : Failure(kind, message) {}
};

struct PullProgress {
    std::string status;
    std::optional<std::int64_t> completed;
    std::optional<std::int64_t> total;
};

struct OllamaTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(3)};
    // Listings, show, delete, unload: the server answers these at once.
    std::chrono::milliseconds quick{std::chrono::seconds(10)};
    // One inference: minutes of a long meeting on a slow processor take many minutes.
    std::chrono::milliseconds inference{std::chrono::minutes(20)};
    // Once an answer has begun, the server may pause this long between bytes; a longer silence
    // means it died half-way. The wait for the first byte is bounded by `inference` only.
    std::chrono::milliseconds idle_after_first_byte{std::chrono::seconds(60)};
    // A pull may run for an hour; it fails only when no byte arrives for this long.
    std::chrono::milliseconds pull_stall{std::chrono::minutes(5)};
};

// One line of a streamed answer (one JSON record a line): blank and damaged lines are skipped, the
// text of an {"error": …} record is kept in `stream_error`, every other object goes to `on_record`.
void read_stream_line(std::string_view line, std::optional<std::string>& stream_error,
                      const std::function<void(const nlohmann::json& record)>& on_record);

// One record of a streamed chat answer: its piece of text is added to `answer` (and handed to
// `on_text`), a "done": true sets `done`. Throws std::runtime_error when "done" is no boolean.
void add_chat_record(const nlohmann::json& record, std::string& answer, bool& done,
                     const std::function<void(std::string_view)>& on_text);

class OllamaApi {
public:
    explicit OllamaApi(std::string base_url, OllamaTimeouts timeouts = {});

    const std::string& base_url() const { return base_url_; }
    void set_cancel_flag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

    nlohmann::json list();                                   // GET /api/tags
    nlohmann::json show(const std::string& model);           // POST /api/show
    // POST /api/chat, not streamed; the answer's message content. `num_ctx`: the context window
    // to load the model with (the server's default when absent). `format`: a JSON Schema the
    // server constrains the answer to (its structured outputs), when given.
    std::string chat(const std::string& model, const std::vector<Message>& messages, double temperature,
                     std::optional<int> num_ctx = std::nullopt, const nlohmann::json* format = nullptr);
    // POST /api/chat, streamed: each piece of the answer goes to `on_text` as it arrives; returns
    // the whole answer. A silent server fails after idle_after_first_byte, not after minutes.
    std::string chat_streamed(const std::string& model, const std::vector<Message>& messages, double temperature,
                              const std::function<void(std::string_view)>& on_text, std::optional<int> num_ctx = std::nullopt);
    void unload(const std::string& model);                   // POST /api/generate, keep_alive 0
    void remove(const std::string& model);                   // DELETE /api/delete
    // POST /api/pull, streamed; blocks until done. Throws on an error record.
    void pull(const std::string& model, const std::function<void(const PullProgress&)>& on_progress = {});

private:
    // Streams an NDJSON answer: each object record goes to `on_record`; an {"error": …} record or a
    // status other than 200 throws OllamaResponseError once the stream has ended.
    void stream_records(const net::HttpRequest& request, const std::function<void(const nlohmann::json& record)>& on_record);
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json* body,
                        std::chrono::milliseconds timeout);

    std::string base_url_;
    OllamaTimeouts timeouts_;
    const std::atomic<bool>* cancel_ = nullptr;
};

// The `ollama` program: the one on PATH, else our own install in the local application folder.
namespace ollama_program {
// Where our own install puts the runtime (its bin/ollama is the program).
std::filesystem::path own_install_dir();
std::optional<std::filesystem::path> executable();
bool installed();
// `ollama list`; nothing when the program fails. `host` ("127.0.0.1:PORT") is the server it asks
// (default: OLLAMA_HOST, else the loopback default).
std::optional<std::string> list(std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                const std::optional<std::string>& host = std::nullopt);
// `ollama pull MODEL`; true on success.
bool pull(const std::string& model, std::chrono::milliseconds timeout = std::chrono::hours(2));
// `ollama serve`, detached, its output appended to `log_file` (default: discarded); returns at
// once. False when it could not be started; `error` then says why.
// `host` is where it listens, as for list.
bool serve(const std::optional<std::filesystem::path>& log_file = std::nullopt, std::string* error = nullptr,
           const std::optional<std::string>& host = std::nullopt);
}  // namespace ollama_program

}  // namespace kesmira::llm

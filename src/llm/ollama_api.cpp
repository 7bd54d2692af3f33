/*
 * Talks to an Ollama server over its REST API and, separately, runs the `ollama` program as a
 * child process. Plain requests go through call(), which returns parsed JSON; chat_streamed() and
 * pull() go through stream_records(), which passes each line to read_stream_line() and each usable
 * record to the caller's callback. Both paths turn transport errors and bad statuses into the same
 * exception types. A streamed request counts as complete only when a record says so: "done": true
 * for a chat, status "success" for a pull. The functions in ollama_program report failure by
 * return value and share one lookup of the program and one choice of OLLAMA_HOST.
 */
#include "llm/ollama_api.h"

#include "core/paths.h"

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "core/json_input.h"
#include "core/text.h"
#include "core/ollama_address.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace kesmira::llm {
namespace {

// The server reports failures as {"error": "..."}; fall back to the raw body.
std::string error_text(const std::string& body, long status) {
    // A body that is not JSON, or whose "error" is not a string, falls through to the raw text
    // below, so a parse failure here never hides the HTTP failure being reported.
    try {
        const auto json = parse_json_input(body);
        if (json.is_object() && json.contains("error") && json["error"].is_string()) {
            return excerpt(json["error"].get<std::string>());
        }
    } catch (const std::exception&) {
    }
    // With an empty body the status is all there is to tell: 502 gives "HTTP status 502".
    std::string text = excerpt(body);
    return text.empty() ? "HTTP status " + std::to_string(status) : text;
}

// Never returns, so callers need no code after it in their catch blocks. Only the Connection kind
// becomes OllamaConnectionError with the advice to check the server; other kinds, whatever they
// are, become a plain Failure. Both keep the failure kind of the HTTP error.
[[noreturn]] void rethrow_transport(const net::HttpError& e, const std::string& base_url) {
    if (e.kind() == net::HttpError::Kind::Connection) {
        throw OllamaConnectionError("Failed to connect to Ollama at " + base_url + " (" + e.what() +
                                        "). Please check that Ollama is installed and running.",
                                    e.failure());
    }
    throw Failure(e.failure(), e.what());
}

}  // namespace

// Trailing slashes are dropped because every path is appended with its own leading slash: "host//"
// becomes "host", and the list request then goes to "host/api/tags".
OllamaApi::OllamaApi(std::string base_url, OllamaTimeouts timeouts) : base_url_(std::move(base_url)), timeouts_(timeouts) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
}

// Sends one request and waits for the entire answer. A null `body` sends neither content nor a
// Content-Type header. Transport errors, statuses outside 200 to 299 and unreadable JSON each
// throw, so a returned value always comes from a successful status.
nlohmann::json OllamaApi::call(const std::string& method, const std::string& path, const nlohmann::json* body,
                               std::chrono::milliseconds timeout) {
    net::HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.connect_timeout = timeouts_.connect;
    request.timeout = timeout;
    request.idle_after_first_byte = timeouts_.idle_after_first_byte;
    request.cancel = cancel_;
    request.proxy = net::ProxyUse::Never;  // the server is on this machine; a proxy would take the text elsewhere
    if (body != nullptr) {
        // The `replace` handler substitutes invalid UTF-8 bytes; with the default handler dump()
        // would throw on them, and one bad byte in a transcript would stop the request.
        request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    net::HttpResponse response;
    try {
        response = net::send(request);
    } catch (const net::HttpError& e) {
        rethrow_transport(e, base_url_);
    }
    if (response.status < 200 || response.status >= 300) {
        throw OllamaResponseError(response.status, error_text(response.body, response.status));
    }
    // A success without content is no error. The caller gets an empty object, which unload() and
    // remove() ignore and chat() rejects for want of a message.
    if (response.body.empty()) return nlohmann::json::object();
    try {
        return parse_json_input(response.body);
    } catch (const JsonInputError& e) {
        throw std::runtime_error(std::string("Ollama at ") + base_url_ + " sent an answer that is not readable JSON (" +
                                 e.what() + ")");
    }
}

nlohmann::json OllamaApi::list() { return call("GET", "/api/tags", nullptr, timeouts_.quick); }

nlohmann::json OllamaApi::show(const std::string& model) {
    const nlohmann::json body = {{"model", model}};
    return call("POST", "/api/show", &body, timeouts_.quick);
}

namespace {

// Builds the request body for both chat() and chat_streamed(), so the two differ only in `stream`
// and `format`. Optional parts are left out altogether when not given, which leaves the choice to
// the server.
nlohmann::json chat_body(const std::string& model, const std::vector<Message>& messages, double temperature, bool stream,
                         std::optional<int> num_ctx, const nlohmann::json* format = nullptr) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& m : messages) {
        nlohmann::json item = {{"role", m.role}, {"content", m.content}};
        if (!m.images.empty()) item["images"] = m.images;
        list.push_back(std::move(item));
    }
    nlohmann::json body = {{"model", model}, {"messages", list}, {"stream", stream}, {"options", {{"temperature", temperature}}}};
    if (num_ctx) body["options"]["num_ctx"] = *num_ctx;
    if (format != nullptr) body["format"] = *format;
    return body;
}

}  // namespace

// The try block covers parsing only, so an exception thrown by `on_record` leaves this function
// and is not mistaken for a damaged line. An error record does not stop the reading: it is stored,
// and a later one overwrites it.
void read_stream_line(std::string_view line, std::optional<std::string>& stream_error,
                      const std::function<void(const nlohmann::json& record)>& on_record) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    nlohmann::json record;
    try {
        record = parse_json_input(line);
    } catch (const JsonInputError&) {
        return;  // a damaged line is skipped; the end of the stream decides
    }
    if (!record.is_object()) return;
    // The key alone marks a failure, whatever its type; a value that is not a string is kept as
    // its JSON text, so {"error": {"code": 1}} is reported as {"code":1}.
    if (record.contains("error")) {
        stream_error = excerpt(record["error"].is_string() ? record["error"].get<std::string>() : record["error"].dump());
        return;
    }
    on_record(record);
}

// Text is taken before "done" is looked at, so a final record carrying both still adds its piece.
// `done` is only ever set, never cleared: a later "done": false does not undo it. A record with
// neither key changes nothing.
void add_chat_record(const nlohmann::json& record, std::string& answer, bool& done,
                     const std::function<void(std::string_view)>& on_text) {
    const auto message = record.find("message");
    if (message != record.end() && message->is_object() && message->contains("content") &&
        (*message)["content"].is_string()) {
        const std::string piece = (*message)["content"].get<std::string>();
        answer += piece;
        if (on_text && !piece.empty()) on_text(piece);
    }
    if (const auto flag = record.find("done"); flag != record.end()) {
        // A missing "done" is accepted, but a value such as "yes" or 1 throws rather than being
        // taken for true or false.
        if (!flag->is_boolean()) {
            throw std::runtime_error("Ollama sent a damaged answer: \"done\" is " + excerpt(flag->dump(), 40) +
                                     ", not true or false");
        }
        if (flag->get<bool>()) done = true;
    }
}

// Failures are checked in order: transport first, then the status, then an error record seen in
// the stream. By the time this throws, `on_record` may already have handled earlier records.
void OllamaApi::stream_records(const net::HttpRequest& request,
                               const std::function<void(const nlohmann::json& record)>& on_record) {
    std::optional<std::string> stream_error;
    net::LineStreamResult result;
    try {
        result = net::send_line_streamed(request, [&](std::string_view line) { read_stream_line(line, stream_error, on_record); });
    } catch (const net::HttpError& e) {
        rethrow_transport(e, base_url_);
    }
    if (result.status != 200) throw OllamaResponseError(result.status, error_text(result.error_body, result.status));
    // The error came inside a 200 answer and has no status of its own; 500 makes
    // OllamaResponseError classify it as ServerError.
    if (stream_error) throw OllamaResponseError(500, *stream_error);
}

std::string OllamaApi::chat_streamed(const std::string& model, const std::vector<Message>& messages, double temperature,
                                     const std::function<void(std::string_view)>& on_text, std::optional<int> num_ctx) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + "/api/chat";
    request.body = chat_body(model, messages, temperature, true, num_ctx).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.headers.emplace_back("Content-Type", "application/json");
    request.connect_timeout = timeouts_.connect;
    request.timeout = timeouts_.inference;
    request.idle_after_first_byte = timeouts_.idle_after_first_byte;
    request.cancel = cancel_;
    request.proxy = net::ProxyUse::Never;

    std::string answer;
    bool done = false;
    stream_records(request, [&](const nlohmann::json& record) { add_chat_record(record, answer, done, on_text); });
    // Without this check a stream that closes early would pass for a full answer. `on_text` may
    // already have received pieces when this throws, so a caller showing them must be ready to
    // discard them.
    if (!done) throw std::runtime_error("Ollama's answer ended before it was complete");
    return answer;
}

std::string OllamaApi::chat(const std::string& model, const std::vector<Message>& messages, double temperature,
                            std::optional<int> num_ctx, const nlohmann::json* format) {
    const nlohmann::json body = chat_body(model, messages, temperature, false, num_ctx, format);
    const auto answer = call("POST", "/api/chat", &body, timeouts_.inference);
    const auto message = answer.find("message");
    if (message == answer.end() || !message->is_object() || !message->contains("content") ||
        !(*message)["content"].is_string()) {
        throw std::runtime_error("Ollama's answer holds no message content");
    }
    return (*message)["content"].get<std::string>();
}

void OllamaApi::unload(const std::string& model) {
    // An empty prompt asks for no text; the zero keep_alive is what makes the server release the
    // model.
    const nlohmann::json body = {{"model", model}, {"prompt", ""}, {"keep_alive", 0}, {"stream", false}};
    call("POST", "/api/generate", &body, timeouts_.quick);
}

void OllamaApi::remove(const std::string& model) {
    const nlohmann::json body = {{"model", model}};
    call("DELETE", "/api/delete", &body, timeouts_.quick);
}

void OllamaApi::pull(const std::string& model, const std::function<void(const PullProgress&)>& on_progress) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + "/api/pull";
    request.body = nlohmann::json({{"model", model}, {"stream", true}}).dump();
    request.headers.emplace_back("Content-Type", "application/json");
    request.connect_timeout = timeouts_.connect;
    // No total `timeout` is set here, unlike the other requests, because a large download has no
    // sensible upper limit; the stall limit ends it instead.
    request.stall_timeout = timeouts_.pull_stall;
    request.cancel = cancel_;
    request.proxy = net::ProxyUse::Never;

    bool succeeded = false;
    stream_records(request, [&](const nlohmann::json& record) {
        // Built anew for each record, so `completed` and `total` are empty whenever that record
        // lacks them and never carry over from the previous one.
        PullProgress progress;
        if (record.contains("status") && record["status"].is_string()) progress.status = record["status"];
        if (record.contains("completed") && record["completed"].is_number()) progress.completed = record["completed"].get<std::int64_t>();
        if (record.contains("total") && record["total"].is_number()) progress.total = record["total"].get<std::int64_t>();
        if (progress.status == "success") succeeded = true;
        if (on_progress) on_progress(progress);
    });
    // The end of the stream proves nothing by itself; only a "success" status seen on the way
    // does.
    if (!succeeded) throw std::runtime_error("the download of " + model + " ended without success");
}

namespace ollama_program {
namespace {

// The host is chosen in order: the argument, then this process's OLLAMA_HOST, then the loopback
// default. The variable is thus always set explicitly for the child process.
std::vector<std::pair<std::string, std::optional<std::string>>> host_environment(
    const std::optional<std::string>& host = std::nullopt) {
    if (host) return {{"OLLAMA_HOST", *host}};
    return {{"OLLAMA_HOST", platform::get_env("OLLAMA_HOST").value_or(OLLAMA_LOOPBACK_HOST)}};
}

}  // namespace

std::filesystem::path own_install_dir() { return app_paths().LOCAL_DATA_DIR / "ollama"; }

// Looked up afresh on each call, so a program installed while this one runs is found without a
// restart.
std::optional<std::filesystem::path> executable() {
    if (auto found = platform::find_program("ollama")) return found;
    return platform::find_program((own_install_dir() / "bin" / "ollama").string());
}

bool installed() { return executable().has_value(); }

// Nothing is returned both when the program is absent and when it fails or does not succeed within
// `timeout`; an empty string means it ran and printed nothing.
std::optional<std::string> list(std::chrono::milliseconds timeout, const std::optional<std::string>& host) {
    const auto program = executable();
    if (!program) return std::nullopt;
    const auto result =
        platform::run_process({program->string(), "list"}, {.timeout = timeout, .environment = host_environment(host)});
    if (!result.succeeded()) return std::nullopt;
    return result.stdout_text;
}

bool pull(const std::string& model, std::chrono::milliseconds timeout) {
    const auto program = executable();
    if (!program) return false;
    // "--" keeps a model name that begins with "-" from being read as an option.
    const auto result = platform::run_process({program->string(), "pull", "--", model},
                                              {.timeout = timeout, .environment = host_environment()});
    return result.succeeded();
}

// True means only that the process was started, not that the server already accepts requests.
// `error` may be null when the caller does not need the reason.
bool serve(const std::optional<std::filesystem::path>& log_file, std::string* error, const std::optional<std::string>& host) {
    const auto program = executable();
    if (!program) {
        if (error != nullptr) *error = "the ollama program is not installed";
        return false;
    }
    return platform::spawn_detached({program->string(), "serve"},
                                    {.environment = host_environment(host), .output_file = log_file}, error);
}

}  // namespace ollama_program
}  // namespace kesmira::llm

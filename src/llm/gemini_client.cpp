/*
 * Turns the client's operations into JSON requests to the Gemini REST API and hands back plain
 * text or model names. Minutes, titles, categories, chat, structured answers and transforms all go
 * through generate_content, which retries around request, which sends the HTTP call and has
 * retries of its own; answer_text then picks the text out of the reply. chat_streamed sends its
 * request directly, feeds the lines to GeminiStreamState, and goes back to chat when nothing has
 * been shown yet. Failures travel as exceptions whose texts is_transient_error also reads. The
 * shared cancel_ flag is checked between attempts and during waits.
 */
#include "llm/gemini_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "core/http_client.h"
#include "core/json_input.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/minutes_template.h"
#include "platform/environment.h"

namespace kesmira::llm {
namespace {

constexpr const char* DEFAULT_GEMINI_ENDPOINT = "https://generativelanguage.googleapis.com";
// With five attempts and a delay that doubles from 2 s, request waits 2, 4, 8 and 16 s, 30 s in
// all, before it gives up.
constexpr int CONNECTION_ATTEMPTS = 5;
constexpr double CONNECTION_FIRST_DELAY_S = 2.0;
constexpr double CONNECTION_MAX_DELAY_S = 60.0;
constexpr auto REQUEST_TIMEOUT = std::chrono::milliseconds(120000);
// Multiplies with CONNECTION_ATTEMPTS: a service that answers 503 throughout gets 10 × 5 = 50
// requests from one generate_content call.
constexpr int CALL_ATTEMPTS = 10;
constexpr int LIST_ATTEMPTS = 3;
constexpr int MAX_LIST_PAGES = 50;

// Ends with the divider and a newline because generate_minutes appends the transcript directly to
// it.
const std::string MINUTES_PROMPT_HEAD =
    "以下の文字起こしテキストを元に、構造化された議事録をMarkdown形式で作成してください。\n"
    "項目は「会議の概要」「決定事項」「ネクストアクション」を含めて、適切なヘッダーやリスト(# や -)を使用してください。\n"
    "\n"
    "--- 文字起こしテキスト ---\n";

// Builds the exception for a non-success answer. It starts from the HTTP status and an excerpt of
// the raw body, then replaces each with what the JSON error object offers, field by field. A body
// that is not JSON, such as a proxy's HTML page, therefore still gives a usable message.
GeminiApiError api_error(long status, const std::string& body) {
    std::string message = excerpt(body), status_text;
    long code = status;
    std::optional<long> detail_code;
    try {
        const auto json = parse_json_input(body);
        if (json.is_object() && json.contains("error") && json["error"].is_object()) {
            const auto& error = json["error"];
            if (error.contains("message") && error["message"].is_string()) message = excerpt(error["message"].get<std::string>());
            if (error.contains("status") && error["status"].is_string()) status_text = excerpt(error["status"].get<std::string>(), 60);
            // The code in the body wins over the HTTP status, so code() can differ from the status
            // that request saw.
            if (error.contains("code") && error["code"].is_number_integer()) code = error["code"].get<long>();
            // Looks at the first detail entry alone; is_transient_error accepts a 429 or 503 found
            // there even when the outer code is another one.
            if (error.contains("details") && error["details"].is_array() && !error["details"].empty() &&
                error["details"][0].is_object() && error["details"][0].contains("code") &&
                error["details"][0]["code"].is_number_integer()) {
                detail_code = error["details"][0]["code"].get<long>();
            }
        }
    } catch (const std::exception&) {
    }
    return GeminiApiError(code, status_text, message, detail_code);
}

// Joins the text parts of the first candidate in order; further candidates are ignored. A missing
// or wrongly typed level gives an empty string instead of an exception, so callers can't tell an
// answer without text from an oddly shaped one. Parts without a text string are skipped.
std::string answer_text(const nlohmann::json& answer) {
    std::string text;
    const auto candidates = answer.find("candidates");
    if (candidates == answer.end() || !candidates->is_array() || candidates->empty()) return text;
    const auto& first = (*candidates)[0];
    if (!first.is_object() || !first.contains("content") || !first["content"].is_object()) return text;
    const auto& content = first["content"];
    if (!content.contains("parts") || !content["parts"].is_array()) return text;
    for (const auto& part : content["parts"]) {
        if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
    }
    return text;
}

// Attempts count from 1. The raw values 2, 4, 8, 16, 32, 64, 128 become 4, 4, 8, 16, 32, 64, 120
// s, and later waits stay at 120 s. The nine waits between ten attempts add up to 488 s, besides
// the waits inside request.
double call_retry_wait_s(int attempt) { return std::clamp(2.0 * std::pow(2.0, attempt - 1), 4.0, 120.0); }
// A shorter schedule for the model list: three attempts leave two waits, 2 s and 4 s.
double list_retry_wait_s(int attempt) { return std::clamp(2.0 * std::pow(2.0, attempt - 1), 2.0, 10.0); }

}  // namespace

// The text reads like "503 UNAVAILABLE. message", or "503. message" without a status. The base
// class is initialised before the members, so status is still intact when the text is built and is
// moved into status_ afterwards.
GeminiApiError::GeminiApiError(long code, std::string status, const std::string& message,
                               std::optional<long> first_detail_code)
    : Failure(code >= 500 ? FailureKind::ServerError : FailureKind::Other,
              std::to_string(code) + (status.empty() ? "" : " " + status) + ". " + message),
      code_(code),
      status_(std::move(status)),
      first_detail_code_(first_detail_code) {}

// Checks the typed fields of a GeminiApiError first, then falls back to the text, which also
// covers errors that request rethrows as plain runtime_error. Rewording an error message can
// therefore change whether it is retried.
bool is_transient_error(const std::exception& error) {
    if (const auto* api = dynamic_cast<const GeminiApiError*>(&error)) {
        if (api->code() == 429 || api->code() == 503) return true;
        // An empty optional compares unequal to any number, so an error without a detail code
        // needs no separate check.
        if (api->first_detail_code() == 429 || api->first_detail_code() == 503) return true;
        if (api->status() == "429" || api->status() == "503") return true;
    }
    // The text is upper-cased because the words below are in capitals: "Rate limit exceeded"
    // matches "RATE LIMIT". A match anywhere in the text counts.
    const std::string upper = to_upper_ascii(error.what());
    for (const char* word : {"503", "429", "UNAVAILABLE", "BUSY", "HIGH DEMAND", "RATE LIMIT", "RESOURCE_EXHAUSTED"}) {
        if (upper.find(word) != std::string::npos) return true;
    }
    return false;
}

// Reads the endpoint once; a later change of the environment variable affects new clients, not
// this one. A missing key and an empty key are refused alike.
GeminiClient::GeminiClient(const std::optional<std::string>& api_key, double temperature, Sleeper sleeper)
    : temperature_(temperature), base_url_(endpoint()) {
    if (!api_key || api_key->empty()) throw std::invalid_argument("Gemini API Key is required.");
    api_key_ = *api_key;
    sleep_ = std::move(sleeper);
}

// Cancellation is checked before the sleeper is used, so a replaced sleeper still sees a cancelled
// request throw. The exception's text holds none of the transient words, so the retry loops above
// don't take it for a busy service.
void GeminiClient::pause(std::chrono::duration<double> wait) {
    auto cancelled = [&] { return cancel_ != nullptr && cancel_->load(); };
    if (cancelled()) throw std::runtime_error("the request was cancelled");
    if (sleep_) return sleep_(wait);
    // In short steps, so that a cancel ends a long back-off at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    // Each step sleeps 100 ms or the time left, whichever is shorter, so a cancel is noticed
    // within about 100 ms and the wait does not overrun by a whole step.
    while (std::chrono::steady_clock::now() < until) {
        if (cancelled()) throw std::runtime_error("the request was cancelled");
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
    }
}

// Paths in this client begin with a slash, so trailing ones are cut here to keep a configured base
// from producing a double slash.
std::string GeminiClient::endpoint() {
    auto url = platform::get_env_nonempty("KESMIRA_GEMINI_BASE_URL").value_or(DEFAULT_GEMINI_ENDPOINT);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// Used for the log lines as well as the path, so the log names the model that is really asked when
// the caller passes an empty name.
std::string GeminiClient::model_or_default(const std::string& model_name) const {
    return model_name.empty() ? GEMINI_DEFAULT_MODEL : model_name;
}

// Returns the parsed body of a 2xx answer and throws otherwise. A null body pointer sends none, as
// the model list's GET does. The same request object is reused for each attempt.
nlohmann::json GeminiClient::request(const std::string& method, const std::string& path, const nlohmann::json* body) {
    net::HttpRequest request;
    request.method = method;
    request.url = base_url_ + path;
    request.headers = {{"x-goog-api-key", api_key_}, {"Content-Type", "application/json"}};
    // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler, dump
    // would throw on a transcript with one broken byte and nothing would be sent.
    if (body != nullptr) request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = REQUEST_TIMEOUT;
    request.connect_timeout = std::chrono::seconds(15);
    request.idle_after_first_byte = std::chrono::seconds(60);
    request.cancel = cancel_;
    double delay = CONNECTION_FIRST_DELAY_S;
    for (int attempt = 1;; ++attempt) {
        net::HttpResponse response;
        try {
            response = net::send(request);
        } catch (const net::HttpError& e) {
            // Transport errors leave this loop at once; whether they are tried again is decided by
            // the callers from the text kept here.
            throw std::runtime_error(e.what());
        }
        if (response.status >= 200 && response.status < 300) {
            try {
                return parse_json_input(response.body);
            } catch (const JsonInputError& e) {
                throw std::runtime_error(std::string("Gemini sent an answer that is not readable JSON (") + e.what() + ")");
            }
        }
        // A 500 or 400 is thrown on the first answer. For 429 and 503 the fifth answer is thrown
        // as an api_error, which the callers' loops recognise as transient and may retry.
        const bool retry_status = response.status == 429 || response.status == 503;
        if (!retry_status || attempt >= CONNECTION_ATTEMPTS) throw api_error(response.status, response.body);
        pause(std::chrono::duration<double>(delay));
        delay = std::min(delay * 2.0, CONNECTION_MAX_DELAY_S);
    }
}

std::string GeminiClient::generate_content(const std::string& model_name, const nlohmann::json& contents,
                                           const std::optional<nlohmann::json>& generation_config,
                                           const std::optional<std::string>& system_instruction) {
    nlohmann::json body = {{"contents", contents}};
    // The nested braces build an array holding one object, {"parts": [{"text": …}]}; one pair
    // fewer would change the JSON shape. The same pattern recurs wherever a text part is built.
    if (system_instruction) body["systemInstruction"] = {{"parts", {{{"text", *system_instruction}}}}};
    if (generation_config) body["generationConfig"] = *generation_config;
    // The name is escaped by itself, before the method suffix is added, so the colon in front of
    // generateContent stays as it is.
    const std::string path = "/v1beta/models/" + net::url_escape(model_or_default(model_name)) + ":generateContent";
    for (int attempt = 1;; ++attempt) {
        try {
            return answer_text(request("POST", path, &body));
        } catch (const std::exception& e) {
            // The bare throw keeps the original exception type, which the callers need to work out
            // the failure kind. The cancel check avoids logging a retry that pause would refuse
            // anyway.
            if (attempt >= CALL_ATTEMPTS || !is_transient_error(e) || (cancel_ != nullptr && cancel_->load())) throw;
            const double wait = call_retry_wait_s(attempt);
            KLOG_WARNING("Gemini API busy (App-level attempt {}). Retrying in {}s... Error: {}", attempt, wait, e.what());
            pause(std::chrono::duration<double>(wait));
        }
    }
}

// Sends one user turn whose first part is the prompt with the transcript, followed by one JPEG
// part per encoded image. Failures are rethrown as runtime_error, so the text survives but the
// GeminiApiError type does not.
std::string GeminiClient::generate_minutes(const std::string& transcript, const std::string& model_name,
                                           const VisualContexts& visual_contexts) {
    KLOG_INFO("GeminiClient: Generating minutes for model={} ({} characters)", model_or_default(model_name),
              transcript.size());
    nlohmann::json parts = nlohmann::json::array({{{"text", MINUTES_PROMPT_HEAD + transcript}}});
    if (visual_contexts && !visual_contexts->empty()) {
        KLOG_DEBUG("GeminiClient: Attaching {} images.", visual_contexts->size());
        for (const auto& image : encode_images(visual_contexts)) {
            parts.push_back({{"inline_data", {{"mime_type", "image/jpeg"}, {"data", image}}}});
        }
    }
    try {
        return generate_content(model_name, nlohmann::json::array({{{"role", "user"}, {"parts", parts}}}),
                                nlohmann::json{{"temperature", temperature_}}, std::nullopt);
    } catch (const std::exception& e) {
        KLOG_ERROR("Gemini API generation failed after retries: {}", e.what());
        throw std::runtime_error(std::string("Gemini API Error: ") + e.what());
    }
}

// Sends no generation config, so temperature_ has no effect on titles and categories; the
// service's own default applies.
std::string GeminiClient::ask_once(const std::string& model_name, const std::string& prompt) {
    return generate_content(model_name, nlohmann::json::array({{{"role", "user"}, {"parts", {{{"text", prompt}}}}}}),
                            std::nullopt, std::nullopt);
}

std::string GeminiClient::extract_category(const std::string& transcript, const std::string& model_name) {
    const std::string prompt = "以下のテキストの内容から、最も適切なカテゴリを1つから3つのキーワードで答えてください。例: "
                               "技術会議, 営業進捗, デザインレビュー\n\n内容: " + utf8_prefix(transcript, 2000);
    // The request is passed as a function and runs inside short_answer. It captures prompt and
    // model_name by reference, so it must not outlive this call.
    return short_answer([&] { return ask_once(model_name, prompt); }, [](std::string text) { return text; },
                        EmptyAnswer::IsAFailure, "未分類", "Gemini category extraction failed. ");
}

std::string GeminiClient::generate_title(const std::string& transcript, const std::string& model_name) {
    const std::string prompt =
        "以下のテキストの内容を簡潔に表すタイトルを1行で作成してください。\n\n内容: " + utf8_prefix(transcript, 2000);
    return short_answer([&] { return ask_once(model_name, prompt); },
                        [](std::string title) {
                            // Removes each ASCII double quote, inside the title as well as around
                            // it. Working on bytes is fine here, since that byte never occurs
                            // inside a multi-byte UTF-8 character. Japanese brackets such as 「」
                            // stay.
                            title.erase(std::remove(title.begin(), title.end(), '"'), title.end());
                            return title;
                        },
                        EmptyAnswer::IsAFailure, "無題の会議", "Gemini title generation failed. ");
}

namespace {

// Gemini names the two sides of a conversation "user" and "model", so any role other than "user"
// is sent as "model". The order of the messages is kept.
nlohmann::json chat_contents(const std::vector<Message>& messages) {
    nlohmann::json contents = nlohmann::json::array();
    for (const auto& m : messages) {
        contents.push_back({{"role", m.role == "user" ? "user" : "model"}, {"parts", {{{"text", m.content}}}}});
    }
    return contents;
}

}  // namespace

// Handles one event at a time and never throws for damaged JSON. The order matters: an error event
// ends the handling before any text is read, and the finish reason is stored before the test for
// an empty piece, because a closing event may carry a reason and no text.
void GeminiStreamState::read_line(std::string_view line, const BaseLLMClient::TextSink& on_text) {
    if (!line.starts_with("data:")) return;
    nlohmann::json event;
    try {
        // Skips the five characters of "data:"; a space after the colon is ordinary JSON
        // whitespace.
        event = parse_json_input(line.substr(5));
    } catch (const JsonInputError&) {
        return;  // a damaged event is skipped; the finish decides
    }
    if (!event.is_object()) return;
    if (const auto error = event.find("error"); error != event.end()) {
        const auto message = error->is_object() && error->contains("message") && (*error)["message"].is_string()
                                 ? (*error)["message"].get<std::string>()
                                 : error->dump();
        // The first error is kept, while a later finish reason replaces an earlier one.
        if (!stream_error) stream_error = excerpt(message);
        return;
    }
    if (const auto candidates = event.find("candidates");
        candidates != event.end() && candidates->is_array() && !candidates->empty() && (*candidates)[0].is_object()) {
        const auto reason = (*candidates)[0].find("finishReason");
        if (reason != (*candidates)[0].end() && reason->is_string()) finish_reason = reason->get<std::string>();
    }
    const std::string piece = answer_text(event);
    if (piece.empty()) return;
    // Set before on_text runs, so that chat_streamed knows text was handed out even if the
    // callback throws, and does not ask for the answer a second time.
    started = true;
    answer += piece;
    if (on_text) on_text(piece);
}

// Makes a single attempt without the retries of request; a busy service is dealt with by falling
// back to chat. Once a piece has reached on_text there is no fallback, because the user would see
// the beginning twice.
std::string GeminiClient::chat_streamed(const std::string& model_name, const std::vector<Message>& messages,
                                        const TextSink& on_text) {
    if (!on_text) return chat(model_name, messages);
    net::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + "/v1beta/models/" + net::url_escape(model_or_default(model_name)) +
                  ":streamGenerateContent?alt=sse";
    request.headers = {{"x-goog-api-key", api_key_}, {"Content-Type", "application/json"}};
    request.body = nlohmann::json({{"contents", chat_contents(messages)}, {"generationConfig", {{"temperature", temperature_}}}})
                       .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.timeout = REQUEST_TIMEOUT;
    request.connect_timeout = std::chrono::seconds(15);
    request.idle_after_first_byte = std::chrono::seconds(60);
    request.cancel = cancel_;

    // Only a stream that reaches a finish reason is an answer: a cut connection or an error event
    // mid-way is a failure (before any text, the one-call request takes over), and a finish that
    // withholds the text is refused with its reason.
    struct Withheld : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    GeminiStreamState stream;
    // References, not copies: they show what read_line has stored by the time the checks below
    // run.
    const auto& answer = stream.answer;
    const auto& finish_reason = stream.finish_reason;
    const auto& stream_error = stream.stream_error;
    try {
        const auto result =
            net::send_line_streamed(request, [&](std::string_view line) { stream.read_line(line, on_text); });
        // The checks go from the outside in: the HTTP status, then an error event, then a missing
        // finish reason, then its value. An error event is thus reported with its own message and
        // not as a stream that stopped early.
        if (result.status != 200) throw api_error(result.status, result.error_body);
        if (stream_error) throw std::runtime_error("Gemini reported an error during the answer: " + *stream_error);
        if (!finish_reason) throw std::runtime_error("the answer stopped before Gemini finished it");
        // MAX_TOKENS counts as an answer, so a reply cut off at the length limit is returned as it
        // stands. Any other reason, such as SAFETY, is refused even if text was streamed.
        if (*finish_reason != "STOP" && *finish_reason != "MAX_TOKENS") {
            throw Withheld("Gemini withheld the answer (finish reason " + excerpt(*finish_reason, 40) + ")");
        }
    } catch (const Withheld& e) {
        KLOG_ERROR("Gemini API chat failed after retries: {}", e.what());
        throw Failure(failure_kind_of(e), std::string("Chat failed: ") + e.what());
    } catch (const std::exception& e) {
        if (stream.started || (cancel_ != nullptr && cancel_->load())) {
            KLOG_ERROR("Gemini API chat failed after retries: {}", e.what());
            throw Failure(failure_kind_of(e), std::string("Chat failed: ") + e.what());
        }
        KLOG_WARNING("GeminiClient: Streaming failed before the answer began ({}); asking again without streaming.",
                     e.what());
        // Runs with the full retries of chat. If it throws, the exception leaves this function
        // unchanged, so "Chat failed: " is not added twice. On success on_text gets the whole
        // reply as one piece, and the returned string is the same text.
        std::string whole = chat(model_name, messages);
        if (!whole.empty()) on_text(whole);
        return whole;
    }
    return answer;
}

std::string GeminiClient::chat(const std::string& model_name, const std::vector<Message>& messages) {
    const nlohmann::json contents = chat_contents(messages);
    try {
        return generate_content(model_name, contents, nlohmann::json{{"temperature", temperature_}}, std::nullopt);
    } catch (const std::exception& e) {
        KLOG_ERROR("Gemini API chat failed after retries: {}", e.what());
        // Keeps the failure kind, which generate_minutes, generate_structured and transform drop
        // by throwing runtime_error.
        throw Failure(failure_kind_of(e), std::string("Chat failed: ") + e.what());
    }
}

std::string GeminiClient::generate_structured(const std::string& model_name, const std::vector<Message>& messages,
                                              const std::string& json_schema) {
    nlohmann::json schema;
    try {
        // Parsed before anything is sent and outside the try below, so a bad schema reaches the
        // caller as invalid_argument and costs no request.
        schema = nlohmann::json::parse(json_schema);
    } catch (const nlohmann::json::parse_error& e) {
        throw std::invalid_argument(std::string("the answer's schema is not JSON: ") + e.what());
    }
    KLOG_INFO("GeminiClient: Structured answer with model={}", model_or_default(model_name));
    const nlohmann::json config = {{"temperature", temperature_},
                                   {"responseMimeType", "application/json"},
                                   {"responseSchema", gemini_response_schema(schema)}};
    try {
        // Returns the model's JSON as text; it is neither parsed nor compared with the schema
        // here, so that is left to the caller.
        return generate_content(model_name, chat_contents(messages), config, std::nullopt);
    } catch (const std::exception& e) {
        KLOG_ERROR("Gemini API structured generation failed after retries: {}", e.what());
        throw std::runtime_error(std::string("Gemini API Error: ") + e.what());
    }
}

// The instruction travels as systemInstruction and the transcript as the user turn, so the two
// stay apart. The images parameter is unnamed and ignored: pictures passed in are not sent.
std::string GeminiClient::transform(const std::string& transcript, const std::string& model_name,
                                    const std::string& system_instruction, const VisualContexts&) {
    KLOG_INFO("GeminiClient: Transforming with model={}", model_or_default(model_name));
    try {
        return generate_content(model_name,
                                nlohmann::json::array({{{"role", "user"}, {"parts", {{{"text", transcript}}}}}}),
                                nlohmann::json{{"temperature", temperature_}}, system_instruction);
    } catch (const std::exception& e) {
        KLOG_ERROR("Gemini API transform failed after retries: {}", e.what());
        throw std::runtime_error(std::string("Transform failed: ") + e.what());
    }
}

// Follows the page tokens until a page brings none. Each page has its own three attempts, and a
// page that still fails throws, which drops the names gathered so far. Reaching the page limit
// instead keeps them.
std::vector<std::string> GeminiClient::fetch_available_models() {
    std::vector<std::string> names;
    std::string page_token;
    int pages = 0;
    do {
        // A server that never stops handing out page tokens must not keep us here.
        if (++pages > MAX_LIST_PAGES) {
            KLOG_WARNING("GeminiClient: The model list goes on past {} pages; the rest is left out.", MAX_LIST_PAGES);
            break;
        }
        std::string path = "/v1beta/models?pageSize=1000";
        if (!page_token.empty()) path += "&pageToken=" + net::url_escape(page_token);
        nlohmann::json page;
        for (int attempt = 1;; ++attempt) {
            try {
                page = request("GET", path, nullptr);
                break;
            } catch (const std::exception& e) {
                if (attempt >= LIST_ATTEMPTS || !is_transient_error(e)) throw;
                pause(std::chrono::duration<double>(list_retry_wait_s(attempt)));
            }
        }
        if (page.contains("models") && page["models"].is_array()) {
            for (const auto& model : page["models"]) {
                if (!model.is_object() || !model.contains("name") || !model["name"].is_string()) continue;
                // A model that lists no methods gets an empty array and is left out like one
                // without generateContent, since this client could not use it.
                const auto& methods = model.value("supportedGenerationMethods", nlohmann::json::array());
                if (!methods.is_array() ||
                    std::find(methods.begin(), methods.end(), "generateContent") == methods.end()) {
                    continue;
                }
                std::string name = model["name"];
                // "models/abc" becomes "abc", because generate_content puts "/v1beta/models/" in
                // front of the name itself.
                if (name.starts_with("models/")) name = name.substr(7);
                names.push_back(name);
            }
        }
        // A missing token, or one that is not a string, becomes empty and ends the loop.
        page_token = page.contains("nextPageToken") && page["nextPageToken"].is_string() ? page["nextPageToken"].get<std::string>() : "";
    } while (!page_token.empty());
    std::sort(names.begin(), names.end());
    return names;
}

// Lets failures through, unlike get_models_info, which gives an empty list. The two numbers are
// fixed at zero; nothing in the answer is read for them.
std::vector<ModelInfo> GeminiClient::fetch_models_info() {
    std::vector<ModelInfo> info;
    for (const auto& name : fetch_available_models()) info.push_back(ModelInfo{name, 0, 0.0});
    return info;
}

// Never passes on a failure of the fetch: an empty list can mean no usable models or a failed
// request, and the log tells which. Callers that need the difference use fetch_models_info.
std::vector<std::string> GeminiClient::get_available_models() {
    try {
        return fetch_available_models();
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // A rejected key is logged as a warning and other failures as errors. The comparison is
        // case-sensitive and relies on the service's wording surviving in the exception text.
        if (text.find("API_KEY_INVALID") != std::string::npos || text.find("API key expired") != std::string::npos ||
            text.find("API key not valid") != std::string::npos) {
            KLOG_WARNING("Gemini API key is invalid or expired. Models could not be fetched.");
        } else {
            KLOG_ERROR("Failed to fetch Gemini models from API: {}", text);
        }
        return {};
    }
}

std::vector<ModelInfo> GeminiClient::get_models_info() {
    std::vector<ModelInfo> info;
    for (const auto& name : get_available_models()) info.push_back(ModelInfo{name, 0, 0.0});
    return info;
}

// Sends no request and reports false for any name.
bool GeminiClient::delete_model(const std::string& model_name) {
    KLOG_WARNING("GeminiClient: Cannot delete cloud model '{}'.", model_name);
    return false;
}

}  // namespace kesmira::llm

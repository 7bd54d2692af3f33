/*
 * Talks to an Ollama server on this computer and stands between the application and models that
 * run elsewhere. Listings pass through name, flag and metadata checks before a model is shown.
 * Each generating call runs preamble first, which refuses cloud models, asks the registry for
 * memory and records the model for unload; then the context window is sized and the request goes
 * out through api_. Failures are turned into messages for the user, with separate texts for a
 * missing model and for lack of memory. Metadata verdicts and context lengths sit in static maps
 * behind mutexes, shared by all clients of the process.
 */
#include "llm/ollama_local_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/text.h"

namespace kesmira::llm {
namespace {

// Puts a newline between the lines but none after the last, so a caller that appends more text has
// to add its own.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    return text;
}

// After an erase the search goes on at the same position, so neighbouring matches are all found.
// `what` must not be empty: an empty string matches everywhere without shortening the text, and
// the loop would not end.
std::string remove_all(std::string text, std::string_view what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
    return text;
}

// Ends with the marker line and no newline; generate_minutes adds the newline that puts the
// transcript below the marker.
const std::string MINUTES_PROMPT_HEAD = join_lines({
    "以下の文字起こしテキストを元に、構造化された議事録をMarkdown形式で作成してください。",
    "項目は「会議の概要」「決定事項」「ネクストアクション」を含めて、適切なヘッダーやリスト(# や -)を使用してください。",
    "",
    "--- 文字起こしテキスト ---",
});

std::string not_installed_message(const std::string& model) {
    return "モデル '" + model +
           "' がPCにインストールされていません。設定画面の「Local Smart」機能を再度オンにするか、手動でダウンロードしてください。";
}

// The status alone is not enough, since a 500 can have other causes; the wording of the server's
// message decides. If that wording differs, the error falls through to the callers' general
// failure message.
bool is_out_of_memory(const OllamaResponseError& e) {
    return e.status_code() == 500 && std::string(e.what()).find("more system memory") != std::string::npos;
}

std::string out_of_memory_message(const std::string& model, const std::string& detail) {
    return "メモリ不足によりモデル '" + model +
           "' を起動できませんでした。PCのメモリが不足しているか、モデルが大きすぎます。設定画面からより軽量なモデルを選択してください。\n"
           "詳細: " + detail;
}

// The server marks a model that runs elsewhere with the host and model it forwards to; a
// present, non-empty value (of any type) counts.
bool has_remote_field(const nlohmann::json& record) {
    // A record that is not an object counts as unmarked here. Callers for which that would be too
    // lenient must check the type themselves, as locality_of does.
    if (!record.is_object()) return false;
    for (const char* key : {"remote_host", "remote_model"}) {
        const auto field = record.find(key);
        if (field == record.end() || field->is_null()) continue;
        if (field->is_string() && field->get_ref<const std::string&>().empty()) continue;
        return true;
    }
    return false;
}

}  // namespace

// The marks may sit at the top level or one level down in "details". A null or non-object
// "details" adds nothing, because has_remote_field returns false for it.
bool is_marked_remote(const nlohmann::json& record) {
    if (has_remote_field(record)) return true;
    const auto details = record.is_object() ? record.find("details") : record.end();
    return details != record.end() && has_remote_field(*details);
}

const std::vector<std::string>& CLOUD_MODEL_INDICATORS() {
    // "latest" is the tag a model pulled without one gets, and "preview" names local builds too:
    // neither says where a model runs.
    static const std::vector<std::string> indicators = {"cloud", "remote", "hosted", "online"};
    return indicators;
}

CloudModelBlockedError::CloudModelBlockedError(const std::string& model_name)
    : std::runtime_error("SECURITY BLOCK: Model '" + model_name +
                         "' appears to be a cloud/remote model. This app only permits 100% local inference to protect "
                         "your data. Please select a locally downloaded model instead.") {}

bool is_cloud_model_name(const std::string& model_name) {
    // A listing entry without a usable name arrives here as an empty string. Treating it as cloud
    // makes fetch_models_info drop it and guard_local_only refuse it.
    if (model_name.empty()) return true;
    // The indicators are lower case, so the name is folded before the search. They match anywhere
    // in the name: "Foo-Cloud" becomes "foo-cloud" and is refused, and so is a name that merely
    // contains "online" inside a longer word.
    const std::string lower = fold_case(model_name);
    for (const auto& indicator : CLOUD_MODEL_INDICATORS()) {
        if (lower.find(indicator) != std::string::npos) return true;
    }
    return false;
}

bool is_loopback_url(const std::string& url) {
    // Judged on the URL as the requests will read it, not on its text.
    const auto parts = net::parse_url(url);
    // A URL that does not parse is refused like a foreign one. Only the two host spellings below
    // are accepted; other loopback forms, such as the IPv6 one, give false, and the constructor
    // then falls back to the default address.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->has_user_info) return false;
    const std::string host = to_lower_ascii(parts->host);
    return host == "localhost" || host == "127.0.0.1";
}

// A URL that is missing or not loopback is replaced by the default instead of failing the
// construction. api_ is built from host_, not from the argument, so requests use the checked
// address; this needs host_ to stay declared before api_ in the class, because members are
// initialised in declaration order.
OllamaLocalClient::OllamaLocalClient(const std::optional<std::string>& base_url, double temperature,
                                     ModelRegistry* registry, OllamaTimeouts timeouts)
    : host_(base_url && is_loopback_url(*base_url) ? *base_url : DEFAULT_OLLAMA_BASE_URL),
      temperature_(temperature),
      registry_(registry != nullptr ? registry : &model_registry()),
      api_(host_, timeouts) {
    if (!base_url || !is_loopback_url(*base_url)) {
        KLOG_CRITICAL(
            "SECURITY ALERT: Attempted to initialize Ollama with external or non-loopback URL '{}'. Forcing 127.0.0.1 "
            "to protect data sovereignty.",
            base_url.value_or("None"));
    }
    // The same name is used for request_vram in preamble, so the registry can match the request to
    // this client.
    registry_->register_client(LLM_CLIENT_NAME, this);
}

std::vector<ListedModel> listed_models(const nlohmann::json& listing) {
    std::vector<ListedModel> entries;
    const auto models = listing.is_object() ? listing.find("models") : listing.end();
    if (models == listing.end() || !models->is_array() || models->empty()) {
        // The replace handler matters: with the default one, dump throws on invalid UTF-8, and a
        // mere warning would turn into a failed listing.
        KLOG_WARNING("Ollama Local: No models found or unknown format: {}",
                     excerpt(listing.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 300));
        return entries;
    }
    for (const auto& model : *models) {
        if (!model.is_object()) continue;
        std::string name;
        // "model" wins over "name" when both are strings. An entry with neither is still returned,
        // with an empty name, and is left for the caller's filter to drop.
        if (model.contains("model") && model["model"].is_string()) name = model["model"];
        else if (model.contains("name") && model["name"].is_string()) name = model["name"];
        // A missing or non-integer size becomes 0 and does not cost the model its place in the
        // list.
        const std::int64_t size = model.contains("size") && model["size"].is_number_integer() ? model["size"].get<std::int64_t>() : 0;
        entries.push_back({name, size, is_marked_remote(model)});
    }
    return entries;
}

std::vector<OllamaLocalClient::ListEntry> OllamaLocalClient::list_entries() {
    api_.set_cancel_flag(cancel_);
    return listed_models(api_.list());
}

// The cheap checks come first: the listing's own flag and the name need no further request, while
// verify_local_model may ask the server once per model. A failed listing throws to the caller, but
// a model whose metadata cannot be read is just left out.
std::vector<ModelInfo> OllamaLocalClient::fetch_models_info() {
    auto entries = list_entries();
    std::vector<std::string> blocked;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const ListEntry& entry) {
                                     if (!entry.remote && !is_cloud_model_name(entry.name)) return false;
                                     // Nameless entries are removed too, but they are not counted
                                     // in the warning.
                                     if (!entry.name.empty()) blocked.push_back(entry.name);
                                     return true;
                                 }),
                  entries.end());
    if (!blocked.empty()) {
        std::string names;
        for (const auto& name : blocked) names += (names.empty() ? "" : ", ") + name;
        KLOG_WARNING("SECURITY: Blocked {} cloud model(s) from the list: {}", blocked.size(), excerpt(names, 500));
    }
    // Sorting has to come before the cap, or the server's order would decide which models survive
    // it. With 620 entries of which 20 are blocked, 600 remain and the first 500 by name are
    // checked.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (entries.size() > MAX_CHECKED_MODELS) {
        KLOG_WARNING("Ollama Local: The server lists {} models; only the first {} are checked and shown.",
                     entries.size(), MAX_CHECKED_MODELS);
        entries.resize(MAX_CHECKED_MODELS);
    }
    std::vector<ModelInfo> info;
    for (const auto& entry : entries) {
        if (verify_local_model(entry.name)) info.push_back(ModelInfo{entry.name, entry.size, round_size_gb(entry.size)});
    }
    return info;
}

std::vector<std::string> OllamaLocalClient::get_available_models() {
    try {
        // The set drops repeated names and returns the rest in order.
        std::set<std::string> names;
        for (auto& model : fetch_models_info()) names.insert(std::move(model.name));
        return {names.begin(), names.end()};
    } catch (const OllamaConnectionError&) {
        KLOG_WARNING("Ollama is not running. Local models could not be fetched.");
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // A refused connection can also arrive as another exception type, recognisable only by its
        // text. It is logged as a warning like the case above, since a server that is not running
        // is an ordinary state.
        if (text.find("Connection refused") != std::string::npos) {
            KLOG_WARNING("Ollama is not running. Local models could not be fetched.");
        } else {
            KLOG_ERROR("Failed to list local Ollama models: {}", text);
        }
    }
    return {};
}

std::vector<ModelInfo> OllamaLocalClient::get_models_info() {
    try {
        return fetch_models_info();
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to fetch detailed Ollama models info: {}", e.what());
        return {};
    }
}

// A verdict is stored only after a successful answer. When show throws, nothing is remembered and
// the next call asks again.
bool OllamaLocalClient::locality_of(const std::string& model_name) {
    // The verdict of a server about one of its models does not change during a run.
    static std::mutex mutex;
    static std::map<std::string, bool> verdicts;
    // The newline keeps host and model apart in the key, so the same model name on another address
    // gets its own verdict.
    const std::string key = host_ + "\n" + model_name;
    {
        // The lock covers only the lookup and is free during the request, so a slow server does
        // not hold up other threads. Two threads may then ask about the same model at once; both
        // simply write their verdict under the same key.
        std::lock_guard lock(mutex);
        if (const auto known = verdicts.find(key); known != verdicts.end()) return known->second;
    }
    api_.set_cancel_flag(cancel_);
    // Judged by the fields the server sets for a model it forwards elsewhere, never by the
    // free text it also returns: licences define "Hosted Service", system prompts name clouds.
    const auto shown = api_.show(model_name);
    // Without this check a non-object answer would carry no remote mark and so pass as local.
    if (!shown.is_object()) throw std::runtime_error("the server's description of the model is not a JSON object");
    const bool local = !is_marked_remote(shown);
    std::lock_guard lock(mutex);
    verdicts[key] = local;
    return local;
}

// Turns every doubt into a no: an exception from locality_of hides the model, just as a cloud
// verdict does.
bool OllamaLocalClient::verify_local_model(const std::string& model_name) {
    try {
        if (locality_of(model_name)) return true;
        KLOG_WARNING("SECURITY: Model '{}' metadata contains cloud indicators. Blocking.", model_name);
        return false;
    } catch (const std::exception& e) {
        KLOG_WARNING("SECURITY: Could not verify model '{}' locality: {}. Blocking.", model_name, e.what());
        return false;
    }
}

// Returns normally for a local verdict, an unreachable server or a 404; in the last two cases the
// request that follows produces the error the user sees. Other server errors stop the call here,
// because the model's location stays unknown. The name is tested first, which saves a request for
// an obvious cloud model.
void OllamaLocalClient::guard_local_only(const std::string& model_name) {
    bool cloud = is_cloud_model_name(model_name);
    if (!cloud) {
        // The same metadata check as the listings: a model typed by name gets no way around it.
        try {
            cloud = !locality_of(model_name);
        } catch (const OllamaConnectionError&) {
            // The request itself will report the unreachable server.
        } catch (const OllamaResponseError& e) {
            if (e.status_code() != 404) {  // a missing model: the request reports it in the user's words
                throw std::runtime_error("Could not verify that the model '" + model_name +
                                         "' runs on this computer: " + e.what());
            }
        }
    }
    if (cloud) {
        KLOG_CRITICAL("SECURITY BLOCK: Attempted inference with cloud model '{}'. Request DENIED to protect user privacy.",
                      model_name);
        throw CloudModelBlockedError(model_name);
    }
}

// The order matters: a refused model throws before it claims memory or becomes last_model_. The
// name is recorded before the request is sent, so unload also covers a model whose request failed
// later.
void OllamaLocalClient::preamble(const std::string& model_name) {
    guard_local_only(model_name);
    registry_->request_vram(LLM_CLIENT_NAME);
    last_model_ = model_name;
}

int OllamaLocalClient::context_window(const std::string& model_name, const std::vector<Message>& messages) {
    constexpr int ANSWER_TOKENS = 2048, MINIMUM = 4096, STEP = 1024;
    size_t prompt_chars = 0;
    // Counts code points, not bytes, because a Japanese character takes three bytes in UTF-8 and
    // the estimate would triple. The extra 8 allows for each message's framing.
    for (const auto& message : messages) prompt_chars += utf8_length(message.content) + 8;
    const auto wanted = static_cast<long long>(prompt_chars) + ANSWER_TOKENS;
    // Rounds up to whole steps of 1024. A message of 10000 characters gives 10008 + 2048 = 12056,
    // rounded to 12288; one of 1000 gives 3056, rounded to 3072 and then raised to the minimum of
    // 4096.
    long long window = std::max<long long>(MINIMUM, (wanted + STEP - 1) / STEP * STEP);

    // The model's context length, remembered per server and model for the run.
    static std::mutex mutex;
    static std::map<std::string, std::optional<long long>> lengths;
    const std::string key = host_ + "\n" + model_name;
    std::optional<long long> length;
    bool known = false;
    {
        std::lock_guard lock(mutex);
        if (const auto found = lengths.find(key); found != lengths.end()) {
            length = found->second;
            known = true;
        }
    }
    if (!known) {
        try {
            api_.set_cancel_flag(cancel_);
            const auto shown = api_.show(model_name);
            const auto info = shown.find("model_info");
            if (info != shown.end() && info->is_object()) {
                for (const auto& [name, value] : info->items()) {
                    // The key starts with a prefix that differs between model families, so only
                    // its ending is compared. Zero and negative values are ignored, which leaves
                    // the length unknown.
                    if (name.ends_with(".context_length") && value.is_number_integer() && value.get<long long>() > 0) {
                        length = value.get<long long>();
                    }
                }
            }
        } catch (const std::exception& e) {
            KLOG_DEBUG("OllamaLocalClient: No context length for {}: {}", model_name, e.what());
        }
        std::lock_guard lock(mutex);
        // An unknown length is stored as well, so a model without one is not asked about again
        // during the run.
        lengths[key] = length;
    }
    // Being over the limit has two cases. With wanted at 12056 and a length of 12100, only the
    // rounding to 12288 went too far and the window shrinks quietly; with a length of 8192 the
    // prompt itself does not fit, which deserves the warning.
    if (length && window > *length) {
        if (wanted > *length) {
            KLOG_WARNING("OllamaLocalClient: The prompt (about {} tokens with the answer) exceeds the context of {} ({} tokens); "
                         "the model may not see all of it.",
                         wanted, model_name, *length);
        }
        window = *length;
    }
    // The cap of 1048576 also guarantees that the value fits an int, whatever length the server
    // reported.
    return static_cast<int>(std::min<long long>(window, 1 << 20));
}

// Does not check the model itself, so preamble must have run before. Server errors leave here
// unchanged, which lets the callers read their status code.
std::string OllamaLocalClient::infer(const std::string& model_name, const std::vector<Message>& messages,
                                     const nlohmann::json* format) {
    const int num_ctx = context_window(model_name, messages);
    api_.set_cancel_flag(cancel_);
    return api_.chat(model_name, messages, temperature_, num_ctx, format);
}

std::string OllamaLocalClient::generate_structured(const std::string& model_name, const std::vector<Message>& messages,
                                                   const std::string& json_schema) {
    // The schema is parsed before preamble, so a malformed one is reported as invalid_argument
    // without a request or a claim on memory.
    nlohmann::json format;
    try {
        format = nlohmann::json::parse(json_schema);
    } catch (const nlohmann::json::parse_error& e) {
        throw std::invalid_argument(std::string("the answer's schema is not JSON: ") + e.what());
    }
    KLOG_INFO("OllamaLocalClient: Structured answer with {}", model_name);
    try {
        preamble(model_name);
        return infer(model_name, messages, &format);
    } catch (const OllamaResponseError& e) {
        KLOG_ERROR("Ollama local structured generation failed for model {}: {}", model_name, e.what());
        if (e.status_code() == 404) throw std::runtime_error(not_installed_message(model_name));
        if (is_out_of_memory(e)) throw std::runtime_error(out_of_memory_message(model_name, e.what()));
        throw std::runtime_error(std::string("Chat/Generation failed: ") + e.what());
    } catch (const CloudModelBlockedError&) {
        throw;
    } catch (const std::exception& e) {
        KLOG_ERROR("Ollama local structured generation failed for model {}: {}", model_name, e.what());
        throw std::runtime_error(std::string("Chat/Generation failed: ") + e.what());
    }
}

std::string OllamaLocalClient::generate_minutes(const std::string& transcript, const std::string& model_name,
                                                const VisualContexts& visual_contexts) {
    KLOG_INFO("OllamaLocalClient: Generating minutes with {} ({} characters)", model_name, transcript.size());
    try {
        preamble(model_name);
        // Built inside the try block, so a failure while encoding the images is reported like a
        // failed generation.
        Message message{"user", MINUTES_PROMPT_HEAD + "\n" + transcript, encode_images(visual_contexts)};
        const auto answer = infer(model_name, {message});
        KLOG_INFO("OllamaLocalClient: Minutes generated ({} characters)", answer.size());
        return answer;
    } catch (const OllamaResponseError& e) {
        KLOG_ERROR("Ollama local generation failed for model {}: {}", model_name, e.what());
        if (e.status_code() == 404) throw std::runtime_error(not_installed_message(model_name));
        if (is_out_of_memory(e)) throw std::runtime_error(out_of_memory_message(model_name, e.what()));
        throw std::runtime_error(std::string("Chat/Generation failed: ") + e.what());
    } catch (const std::exception& e) {
        KLOG_ERROR("Ollama local generation failed for model {}: {}", model_name, e.what());
        throw std::runtime_error(std::string("Chat/Generation failed: ") + e.what());
    }
}

std::string OllamaLocalClient::extract_category(const std::string& transcript, const std::string& model_name) {
    // Runs outside short_answer, so a refused model reaches the caller as an exception and is not
    // handled as a failed answer.
    preamble(model_name);
    const std::string prompt = join_lines({
        "以下の文字起こしテキストから、その内容を最もよく表す1〜3個の日本語キーワード、または短いカテゴリー名(例:AI技術, "
        "プロジェクト進捗, 顧客ヒアリング)を抽出してください。",
        "出力はキーワードのみ(カンマ区切り)とし、余計な説明は一切含めないでください。",
        "",
        "--- テキスト ---",
        transcript,
    });
    // Newlines are removed, not replaced by spaces, so keywords spread over several lines come
    // back as one line.
    return short_answer([&] { return infer(model_name, {Message{"user", prompt, {}}}); },
                        [](std::string text) { return remove_all(std::move(text), "\n"); }, EmptyAnswer::IsAnAnswer,
                        "未分類", "Ollama category extraction error: ");
}

std::string OllamaLocalClient::generate_title(const std::string& transcript, const std::string& model_name) {
    preamble(model_name);
    const std::string prompt = join_lines({
        "以下の文字起こしテキストの内容を要約し、非常に簡潔で分かりやすい「会議のタイトル」を1つ生成してください。",
        "タイトルは20文字以内とし、タイトルのみを出力してください。余計な説明は不要です。",
        "",
        "--- テキスト ---",
        transcript,
    });
    // Besides newlines, every "#" goes, since a model may format the title as a Markdown heading.
    return short_answer([&] { return infer(model_name, {Message{"user", prompt, {}}}); },
                        [](std::string text) { return remove_all(remove_all(std::move(text), "\n"), "#"); },
                        EmptyAnswer::IsAnAnswer, "タイトルなし", "Ollama title generation error: ");
}

std::string OllamaLocalClient::chat(const std::string& model_name, const std::vector<Message>& messages) {
    // The empty sink makes chat_streamed take its non-streaming path, so both share the same
    // checks and error messages.
    return chat_streamed(model_name, messages, {});
}

std::string OllamaLocalClient::chat_streamed(const std::string& model_name, const std::vector<Message>& messages,
                                             const TextSink& on_text) {
    // Stands before the try block, so a refused model keeps its CloudModelBlockedError type and is
    // not wrapped as a chat failure.
    preamble(model_name);
    try {
        if (!on_text) return infer(model_name, messages);
        const int num_ctx = context_window(model_name, messages);
        api_.set_cancel_flag(cancel_);
        return api_.chat_streamed(model_name, messages, temperature_, on_text, num_ctx);
    } catch (const OllamaResponseError& e) {
        const std::string text = e.what();
        if (e.status_code() == 404) {
            KLOG_ERROR("Ollama local chat failed (404): {}", text);
            throw std::runtime_error(not_installed_message(model_name));
        }
        if (is_out_of_memory(e)) {
            KLOG_ERROR("Ollama local RAM exhaustion (500): {}", text);
            throw std::runtime_error(out_of_memory_message(model_name, text));
        }
        KLOG_ERROR("Ollama local chat failed: {}", text);
        // Failure carries the kind of error along with the text. An exception thrown inside one
        // handler is not caught by the handler after it, so the message is not wrapped twice.
        throw Failure(failure_kind_of(e), "Chat failed: " + text);
    } catch (const std::exception& e) {
        KLOG_ERROR("Ollama local chat failed: {}", e.what());
        throw Failure(failure_kind_of(e), std::string("Chat failed: ") + e.what());
    }
}

std::string OllamaLocalClient::transform(const std::string& transcript, const std::string& model_name,
                                         const std::string& system_instruction, const VisualContexts&) {
    // Going through chat brings the cloud check and the error handling with it. The visual
    // contexts are ignored: both messages are sent without images.
    return chat(model_name, {Message{"system", system_instruction, {}}, Message{"user", transcript, {}}});
}

bool OllamaLocalClient::delete_model(const std::string& model_name) {
    KLOG_WARNING("OllamaLocalClient: Deleting model '{}'...", model_name);
    try {
        api_.set_cancel_flag(cancel_);
        api_.remove(model_name);
        KLOG_INFO("OllamaLocalClient: Successfully deleted model '{}'.", model_name);
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("OllamaLocalClient: Failed to delete model '{}': {}", model_name, e.what());
        return false;
    }
}

// Does nothing until a call has passed preamble. Errors are only logged, so a failed unload does
// not disturb the caller, and last_model_ is kept, so a later call addresses the same model again.
void OllamaLocalClient::unload() {
    if (!last_model_) return;
    KLOG_INFO("OllamaLocalClient: Unloading model {}", *last_model_);
    try {
        api_.unload(*last_model_);
        KLOG_INFO("OllamaLocalClient: Unloaded model {}", *last_model_);
    } catch (const std::exception& e) {
        KLOG_ERROR("OllamaLocalClient: Failed to unload model: {}", e.what());
    }
}

}  // namespace kesmira::llm

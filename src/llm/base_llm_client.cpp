/*
 * Supplies the defaults of the provider-neutral client, so that a provider needs to implement only
 * the pure virtual calls. Text requests such as generate and generate_structured build a message
 * list and end in the virtual chat, whose exceptions pass through to the caller. Only short_answer
 * turns a failure into a fallback text. The free functions below prepare image data and model
 * sizes and share no state with the client.
 */
#include "llm/base_llm_client.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/logging.h"
#include "core/text.h"

namespace kesmira::llm {

std::string BaseLLMClient::short_answer(const std::function<std::string()>& ask,
                                        const std::function<std::string(std::string)>& tidy, EmptyAnswer empty,
                                        const std::string& fallback, const std::string& failure_log) {
    try {
        // A title or category is stored and shown on screens and terminals: a model's control
        // characters (escape sequences among them) never reach it; tabs become spaces.
        std::string answer = tidy(std::string(strip(without_control_chars(ask()))));
        std::replace(answer.begin(), answer.end(), '\t', ' ');
        // This throw lands in the catch below, so an empty answer is logged and replaced like a
        // failed request. With IsAnAnswer the empty string is returned as it is.
        if (answer.empty() && empty == EmptyAnswer::IsAFailure) throw std::runtime_error("the answer holds no text");
        return answer;
    } catch (const std::exception& e) {
        KLOG_ERROR("{}{}", failure_log, e.what());
        return fallback;
    }
}

std::string BaseLLMClient::chat_streamed(const std::string& model_name, const std::vector<Message>& messages,
                                         const TextSink& on_text) {
    std::string answer = chat(model_name, messages);
    // An empty answer never reaches the sink, so a caller cannot count on at least one piece.
    if (on_text && !answer.empty()) on_text(answer);
    return answer;
}

std::vector<ModelInfo> BaseLLMClient::fetch_models_info() { return get_models_info(); }

std::vector<ModelInfo> BaseLLMClient::get_models_info() {
    std::vector<ModelInfo> info;
    for (const auto& name : get_available_models()) info.push_back(ModelInfo{name, 0, 0.0});
    return info;
}

bool BaseLLMClient::delete_model(const std::string&) { return false; }

std::string BaseLLMClient::transform(const std::string& transcript, const std::string& model_name, const std::string&,
                                     const VisualContexts& visual_contexts) {
    return generate_minutes(transcript, model_name, visual_contexts);
}

std::string BaseLLMClient::generate(const std::string& prompt, const std::string& model_name,
                                    const std::optional<std::string>& system_prompt) {
    std::vector<Message> messages;
    if (system_prompt) messages.push_back(Message{"system", *system_prompt, {}});
    messages.push_back(Message{"user", prompt, {}});
    return chat(model_name, messages);
}

std::string BaseLLMClient::generate_structured(const std::string& model_name, const std::vector<Message>& messages,
                                               const std::string& json_schema) {
    std::vector<Message> with_schema = messages;
    // back() on an empty vector is undefined, so an empty list first gets a blank user message to
    // carry the schema.
    if (with_schema.empty()) with_schema.push_back(Message{"user", "", {}});
    with_schema.back().content += "\n\n次のJSON Schemaに従うJSONだけを出力してください:\n" + json_schema;
    return chat(model_name, with_schema);
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every group of up to three bytes becomes four characters: 5 bytes reserve (5 + 2) / 3 * 4 =
    // 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would set the bits of
        // their neighbours.
        const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    if (i < bytes.size()) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<std::string> encode_images(const VisualContexts& visual_contexts) {
    std::vector<std::string> images;
    if (!visual_contexts) return images;
    for (const auto& context : *visual_contexts) {
        std::error_code ec;
        // Skipped contexts leave no gap, so an image's index need not match its context's. The
        // error_code form makes a failed file check a skip instead of an exception.
        if (context.image_path.empty() || !std::filesystem::is_regular_file(context.image_path, ec)) continue;
        std::ifstream in(context.image_path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (!in.bad()) images.push_back(base64_encode(bytes.str()));
    }
    return images;
}

double round_size_gb(std::int64_t size_bytes) {
    if (size_bytes <= 0) return 0.0;
    // Multiplying by 100 before rounding keeps two decimals: 5000000000 bytes are 4.6566, rounded
    // to 4.66.
    return std::round(static_cast<double>(size_bytes) / 1073741824.0 * 100.0) / 100.0;
}

}  // namespace kesmira::llm

/*
 * Builds speaker labels and converts the names to and from JSON text. Writing and reading both run
 * the names through clean_speaker_name, so a stored text changed elsewhere is held to the same
 * limits as a freshly entered name.
 */
#include "core/speaker_names.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/text.h"

namespace kesmira {

std::string speaker_label(int speaker, const SpeakerNames& names) {
    if (const auto found = names.find(speaker); found != names.end() && !found->second.empty()) return found->second;
    return "話者 " + std::to_string(speaker + 1);
}

std::string clean_speaker_name(const std::string& name) {
    std::string one_line = without_control_chars(name);
    for (char& c : one_line) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    // Trimmed before the cut so that leading blanks do not use up the limit, and again after it
    // because the cut may fall just behind a blank.
    return std::string(strip(utf8_prefix(std::string(strip(one_line)), MAX_SPEAKER_NAME_CHARS)));
}

std::string speaker_names_to_json(const SpeakerNames& names) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [speaker, name] : names) {
        const auto cleaned = clean_speaker_name(name);
        if (speaker >= 0 && !cleaned.empty()) object[std::to_string(speaker)] = cleaned;
    }
    if (object.empty()) return "";
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SpeakerNames speaker_names_from_json(const std::optional<std::string>& text) {
    SpeakerNames names;
    if (!text || strip(*text).empty()) return names;
    // With exceptions off, a syntax error gives a discarded value, which is not an object.
    const auto object = nlohmann::json::parse(*text, nullptr, false);
    if (!object.is_object()) return names;
    for (const auto& [key, value] : object.items()) {
        int speaker = -1;
        // The whole key must be a number: "1x" stops before its end and "-1" is negative.
        const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), speaker);
        if (error != std::errc() || end != key.data() + key.size() || speaker < 0 || !value.is_string()) continue;
        auto cleaned = clean_speaker_name(value.get<std::string>());
        if (!cleaned.empty()) names[speaker] = std::move(cleaned);
    }
    return names;
}

}  // namespace kesmira

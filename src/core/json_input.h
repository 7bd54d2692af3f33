#pragma once
// Parsing JSON that comes from outside the program (settings file, HTTP answers, model output).
// Such text may be hostile: nesting deep enough to overflow the stack of every recursive
// consumer is refused before parsing, and error messages give the position only, never the
// text around it (a settings file may hold an older plaintext key).
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kesmira {

// Far deeper than any real settings file, API answer or model output.
inline constexpr size_t MAX_JSON_DEPTH = 256;

class JsonInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws JsonInputError when the text nests objects and arrays deeper than `max_depth`.
void check_json_depth(std::string_view text, size_t max_depth = MAX_JSON_DEPTH);

// Parses untrusted text. Throws JsonInputError: "nested deeper than N levels" or "syntax error
// at byte N"; the message quotes nothing of the text.
nlohmann::json parse_json_input(std::string_view text, size_t max_depth = MAX_JSON_DEPTH);
nlohmann::ordered_json parse_ordered_json_input(std::string_view text, size_t max_depth = MAX_JSON_DEPTH);

}  // namespace kesmira

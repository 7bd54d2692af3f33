/*
 * Guards nlohmann's parser with a flat scan of the nesting depth, then turns the library's
 * exceptions into JsonInputError. Both public parsers share one template and differ only in
 * whether objects keep their key order.
 */
#include "core/json_input.h"

namespace kesmira {
namespace {

template <typename Json>
Json parse_checked(std::string_view text, size_t max_depth) {
    check_json_depth(text, max_depth);
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // e.what() quotes the token being read; only the position is safe to pass on.
        throw JsonInputError("syntax error at byte " + std::to_string(e.byte));
    } catch (const nlohmann::json::exception&) {
        // Reached by errors that are not syntax, such as a number too large for a double.
        throw JsonInputError("unreadable JSON");
    }
}

}  // namespace

void check_json_depth(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // Objects and arrays share one counter: with a limit of 2, [{[ throws at the third
            // bracket.
            if (++depth > max_depth) {
                throw JsonInputError("nested deeper than " + std::to_string(max_depth) + " levels");
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
}

nlohmann::json parse_json_input(std::string_view text, size_t max_depth) {
    return parse_checked<nlohmann::json>(text, max_depth);
}

nlohmann::ordered_json parse_ordered_json_input(std::string_view text, size_t max_depth) {
    return parse_checked<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace kesmira

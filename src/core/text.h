#pragma once
// Small text helpers shared across the layers.
#include <string>
#include <string_view>

namespace kesmira {

// The text without white space (ASCII) at both ends.
std::string_view strip(std::string_view text);

}  // namespace kesmira

namespace kesmira {

// The text with every byte sequence that is not valid UTF-8 left out (each maximal invalid part
// dropped, as a decoder that ignores errors does).
std::string drop_invalid_utf8(std::string_view bytes);

// "\r\n" and lone "\r" become "\n".
std::string normalize_line_ends(std::string_view text);

std::string to_lower_ascii(std::string text);
std::string to_upper_ascii(std::string text);

}  // namespace kesmira

#pragma once
// Small text helpers shared across the layers.
#include <string>
#include <string_view>

namespace kesmira {

// The text without white space (ASCII) at both ends.
std::string_view strip(std::string_view text);

}  // namespace kesmira

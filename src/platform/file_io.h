#pragma once
// Whole-file writes that never leave a half-written file behind. Thread-safe.
#include <filesystem>
#include <string_view>

namespace kesmira::platform {

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`.
// Creates missing parent folders. Throws std::system_error on failure; `path` is then unchanged.
void write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace kesmira::platform

// The names a user's text becomes on disk: file name parts and project folders. Kept apart from the
// transcription service so that they can be checked on their own.
#include <algorithm>
#include <string>

#include "core/text.h"
#include "pipeline/transcription_service.h"

namespace kesmira::pipeline {

std::string sanitize_filename(const std::string& text) {
    if (text.empty()) return {};
    std::u32string chars;
    for (char32_t c : utf8_to_code_points(text)) {
        if (c <= 0x1F || c == 0x7F) continue;
        chars.push_back(c);
    }
    while (chars.find(U"..") != std::u32string::npos) {
        // Every occurrence in one pass, then again while any remain.
        std::u32string replaced;
        for (size_t i = 0; i < chars.size();) {
            if (i + 1 < chars.size() && chars[i] == U'.' && chars[i + 1] == U'.') {
                replaced.push_back(U'_');
                i += 2;
            } else {
                replaced.push_back(chars[i++]);
            }
        }
        chars = std::move(replaced);
    }
    for (auto& c : chars) {
        if (std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos) c = U'_';
    }
    const auto is_trimmed = [](char32_t c) { return c == U'.' || c == U' '; };
    size_t begin = 0;
    size_t end = chars.size();
    while (begin < end && is_trimmed(chars[begin])) ++begin;
    while (end > begin && is_trimmed(chars[end - 1])) --end;
    std::u32string kept = chars.substr(begin, std::min<size_t>(end - begin, 100));
    std::string out;
    for (char32_t c : kept) out += utf8_encode(c);
    // File systems count bytes: a Japanese character takes three. A cut may leave a dot or a
    // space at the end, which some systems drop or refuse.
    out = utf8_prefix_bytes(out, MAX_NAME_PART_BYTES);
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string clean_project_name(const std::string& name) {
    std::string project = sanitize_filename(name.empty() ? DEFAULT_PROJECT_NAME : name);
    return project.empty() ? DEFAULT_PROJECT_NAME : project;  // a name of dots and spaces only
}

}  // namespace kesmira::pipeline
